/*
 * Tests how a plug-in's builders are turned into checked routes and jobs, and how its mail
 * placeholder prefix is formed. The plug-ins are filled in by hand instead of through Define, so
 * nothing is registered and many cases can use the same id. Each route case goes through a helper
 * that builds a plug-in with that single route, asks for one of the two surfaces and returns
 * either the error text or the full pattern. The job cases follow the same scheme with their own
 * builder.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/plugin/plugin.h"

namespace veltrano::plugin {
namespace {

using namespace std::chrono_literals;

// Does nothing, since the tests inspect routes without serving a request; it is there because a
// route with a null handler is refused.
void answer(http::ResponseWriter&, http::Request&) {}

// The builders hold their own copies of the lists, so the returned plug-in does not depend on the
// arguments' lifetime. Both builders are set even for an empty list; the case of a missing builder
// is tested separately.
Plugin pluginWith(std::string id, std::vector<Route> routes, std::vector<Route> administration = {}) {
  Plugin p;
  p.ID = std::move(id);
  p.BuildRoutes = [routes](const Host&) { return routes; };
  p.BuildAdministration = [administration](const Host&) { return administration; };
  return p;
}

// The error of building the one route, or "" with the pattern it is mounted under.
std::pair<std::string, std::string> build(const Route& route, bool administration) {
  // The route is put on the requested surface only, and the same flag picks the function that
  // reads it back.
  const Plugin p = administration ? pluginWith("pinboard", {}, {route}) : pluginWith("pinboard", {route});
  auto routes = administration ? p.Administration(Host{}) : p.Routes(Host{});
  if (!routes) return {routes.error().Text(), ""};
  // Has to come before front(), which is undefined on an empty vector. The text matches no
  // expected message, so a wrong count shows up as a failure.
  if (routes->size() != 1) return {"not one route", ""};
  // The pattern is read from the returned route, not from the argument: a newly constructed Route
  // has no plug-in id and is not marked as administration, and only Plugin can set these private
  // fields.
  return {"", routes->front().Pattern()};
}

TEST(Routes, AcceptsTheMethodsAndPathsOfThePluginSurface) {
  struct Case {
    Route route;
    bool administration;
    std::string pattern;
  };
  const std::vector<Case> cases = {
      {{"GET", "/notes", answer}, false, "GET /api/v1/plugins/pinboard/notes"},
      {{"POST", "/notes/{id}", answer}, false, "POST /api/v1/plugins/pinboard/notes/{id}"},
      {{"PUT", "/layouts/{layoutId}/copy", answer}, false, "PUT /api/v1/plugins/pinboard/layouts/{layoutId}/copy"},
      {{"PATCH", "/a1/b-2", answer}, false, "PATCH /api/v1/plugins/pinboard/a1/b-2"},
      {{"DELETE", "/notes/{id}", answer}, true, "DELETE /api/v1/server-management/plugins/pinboard/notes/{id}"},
      // The switch words are taken only below the administration prefix, and only as the first segment.
      {{"POST", "/enable", answer}, false, "POST /api/v1/plugins/pinboard/enable"},
      {{"POST", "/settings/enable", answer}, true, "POST /api/v1/server-management/plugins/pinboard/settings/enable"},
      {{"POST", "/enabled", answer}, true, "POST /api/v1/server-management/plugins/pinboard/enabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    // One comparison covers both halves: no error, and the exact pattern.
    EXPECT_EQ(build(c.route, c.administration), std::make_pair(std::string(), c.pattern));
  }
}

TEST(Routes, RefusesEachFaultWithItsMessage) {
  const std::string badPath = "must be lower-case segments or {wildcards} below the plugin's prefix";
  struct Case {
    Route route;
    bool administration;
    std::string want;
  };
  // Methods are matched by case, so "get" fails where "GET" passes. Path faults include a capital,
  // a trailing slash, a missing leading slash, an empty path, a hyphen in a wildcard and a doubled
  // hyphen. The case "/disable/x" shows that the switch words also block the paths below them.
  const std::vector<Case> cases = {
      {{"HEAD", "/notes", answer}, false, R"(plugin pinboard: "HEAD" is not a method a plugin route may use)"},
      {{"get", "/notes", answer}, false, R"(plugin pinboard: "get" is not a method a plugin route may use)"},
      {{"GET", "/Notes", answer}, false, R"(plugin pinboard: route path "/Notes" )" + badPath},
      {{"GET", "/notes/", answer}, false, R"(plugin pinboard: route path "/notes/" )" + badPath},
      {{"GET", "notes", answer}, false, R"(plugin pinboard: route path "notes" )" + badPath},
      {{"GET", "", answer}, false, R"(plugin pinboard: route path "" )" + badPath},
      {{"GET", "/notes/{id-x}", answer}, false, R"(plugin pinboard: route path "/notes/{id-x}" )" + badPath},
      {{"GET", "/a--b", answer}, false, R"(plugin pinboard: route path "/a--b" )" + badPath},
      {{"POST", "/enable", answer},
       true,
       "plugin pinboard: POST /api/v1/server-management/plugins/pinboard/enable is the address of the plugin's switch"},
      {{"POST", "/disable/x", answer},
       true,
       "plugin pinboard: POST /api/v1/server-management/plugins/pinboard/disable/x is the address of the plugin's "
       "switch"},
      {{"GET", "/notes", nullptr}, false, "plugin pinboard: GET /api/v1/plugins/pinboard/notes has no handler"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // The pattern is always empty when building fails, so only the message is compared.
    EXPECT_EQ(build(c.route, c.administration).first, c.want);
  }
}

TEST(Routes, FirstFaultReturnsNoRoutes) {
  // The second route shares the path but not the method, so it is no duplicate; the third repeats
  // the first. Two valid routes before the fault must not be returned.
  const Plugin p =
      pluginWith("pinboard", {{"GET", "/notes", answer}, {"POST", "/notes", answer}, {"GET", "/notes", answer}});
  auto routes = p.Routes(Host{});
  ASSERT_FALSE(routes);
  EXPECT_EQ(routes.error().Text(), "plugin pinboard: GET /api/v1/plugins/pinboard/notes is registered twice");

  // The same path on both surfaces is two patterns.
  const Plugin both = pluginWith("pinboard", {{"GET", "/notes", answer}}, {{"GET", "/notes", answer}});
  auto workstation = both.Routes(Host{});
  auto administration = both.Administration(Host{});
  ASSERT_TRUE(workstation && administration);
  EXPECT_EQ(workstation->front().Plugin(), "pinboard");
  EXPECT_FALSE(workstation->front().Administration());
  EXPECT_TRUE(administration->front().Administration());
}

TEST(Routes, TheBuildersGetTheHost) {
  Plugin p;
  p.ID = "pinboard";
  std::shared_ptr<time::Clock> seen;
  // The capture by reference works because the builder runs inside the Routes call below, while
  // seen is still alive.
  p.BuildRoutes = [&seen](const Host& host) {
    seen = host.Clock;
    return std::vector<Route>{};
  };
  auto clock = std::make_shared<time::FakeClock>();
  ASSERT_TRUE(p.Routes(Host{.Store = nullptr, .Plugin = nullptr, .Clock = clock, .Services = {}}));
  // Shared pointers compare by address, so this proves that the builder got the caller's own
  // clock.
  EXPECT_EQ(seen, clock);
}

TEST(Jobs, ChecksNamesRunsAndRepeats) {
  const auto run = [](const Context&) { return time::Duration(1min); };
  struct Case {
    std::vector<Job> jobs;
    std::string want;
  };
  // A name of 41 characters is one over the limit of 40. It is otherwise valid, so only its length
  // can cause the refusal.
  const std::vector<Case> cases = {
      {{{"read-events", run}, {"resend", run}}, ""},
      {{{"Read", run}}, R"(job of pickup-terminal "Read" is not kebab-case of at most 40 characters)"},
      {{{std::string(41, 'r'), run}},
       "job of pickup-terminal \"" + std::string(41, 'r') + "\" is not kebab-case of at most 40 characters"},
      {{{"read", nullptr}}, "plugin pickup-terminal: job read has nothing to run"},
      {{{"read", run}, {"read", run}}, "plugin pickup-terminal: job read is declared twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Plugin p;
    p.ID = "pickup-terminal";
    p.BuildJobs = [&c](const Host&) { return c.jobs; };
    auto jobs = p.Jobs(Host{});
    // An empty want stands for success, so a single check serves good and bad lists.
    EXPECT_EQ(jobs ? "" : jobs.error().Text(), c.want);
    if (jobs) {
      EXPECT_EQ(jobs->size(), c.jobs.size());
    }
  }
}

TEST(Builders, MissingBuildersYieldEmptyLists) {
  Plugin p;
  p.ID = "label-designer";
  // Calling an empty std::function throws, so each of the three functions has to test for its
  // builder before using it.
  auto routes = p.Routes(Host{});
  auto administration = p.Administration(Host{});
  auto jobs = p.Jobs(Host{});
  ASSERT_TRUE(routes && administration && jobs);
  EXPECT_TRUE(routes->empty());
  EXPECT_TRUE(administration->empty());
  EXPECT_TRUE(jobs->empty());
}

TEST(PlaceholderPrefix, IsTheIdInUpperCaseWithUnderscores) {
  // The last case shows that every hyphen is replaced, not just the first, and that digits stay as
  // they are.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"pickup-terminal", "PICKUP_TERMINAL_"},
      {"pinboard", "PINBOARD_"},
      {"a1-b2-c3", "A1_B2_C3_"},
  };
  for (const auto& [id, want] : cases) {
    Plugin p;
    p.ID = id;
    EXPECT_EQ(p.PlaceholderPrefix(), want) << id;
  }
}

}  // namespace
}  // namespace veltrano::plugin
