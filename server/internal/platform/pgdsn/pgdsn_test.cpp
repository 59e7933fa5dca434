#include "server/internal/platform/pgdsn/pgdsn.h"

#include <gtest/gtest.h>

namespace veltrano::pgdsn {
namespace {

using namespace std::chrono_literals;

TEST(Parse, AcceptsTheSealedForm) {
  auto d = Parse("postgres://app:s%40cret@db.example.com:6432/veltrano?sslmode=verify-full&connect_timeout=60");
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(*d, (DSN{"db.example.com", 6432, "veltrano", "app", "s@cret", "verify-full", 60s}));

  d = Parse("postgresql://app@localhost/db");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->SSLMode, "disable");
  EXPECT_EQ(d->Port, 5432);
  EXPECT_EQ(d->ConnectTimeout, 10s);
  EXPECT_EQ(d->Password, "");

  d = Parse("postgres://app:pw@[::1]:5433/my%20db");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Host, "::1");
  EXPECT_EQ(d->Database, "my db");
  EXPECT_EQ(d->SSLMode, "disable");
}

TEST(Parse, Refusals) {
  const char* cases[] = {
      "mysql://app@localhost/db",
      "postgres:opaque",
      "postgres://localhost/db",      // no user
      "postgres://:pw@localhost/db",  // empty user
      "postgres://app@/db",           // no host
      "postgres://app@bad_host/db?sslmode=verify-full",
      "postgres://app@-bad.example/db?sslmode=verify-full",
      "postgres://app@[fe80::1%25eth0]/db",  // zone
      "postgres://app@localhost/db#frag",
      "postgres://app@localhost/db#",
      "postgres://app@localhost/db?",
      "postgres://app@localhost",
      "postgres://app@localhost/",
      "postgres://app@localhost/a/b",
      "postgres://app@localhost/a%2Fb",  // "/" after decoding
      "postgres://app@localhost:/db",
      "postgres://app@localhost:0/db",
      "postgres://app@localhost:65536/db",
      "postgres://ap%09p@localhost/db",     // tab in the user
      "postgres://app:p%7Fw@localhost/db",  // DEL in the password
      "postgres://app@localhost/d%C2%85b",  // C1 control in the database
      "postgres://app@localhost/db?sslmode=require",
      "postgres://app@localhost/db?sslmode=prefer",
      "postgres://app@db.example.com/db?sslmode=require",
      "postgres://app@db.example.com/db?sslmode=disable",
      "postgres://app@db.example.com/db",  // no mode for a remote host
      "postgres://app@localhost/db?connect_timeout=0",
      "postgres://app@localhost/db?connect_timeout=61",
      "postgres://app@localhost/db?connect_timeout=abc",
      "postgres://app@localhost/db?connect_timeout=",
      "postgres://app@localhost/db?sslmode=disable&sslmode=disable",
      "postgres://app@localhost/db?application_name=x",
      "postgres://app@localhost/db?sslmode=disable;x=1",
  };
  for (const char* c : cases) {
    auto d = Parse(c);
    ASSERT_FALSE(d) << c;
    EXPECT_EQ(d.error(), kErrUnsupportedSealedConnection) << c;
  }
}

TEST(Parse, LengthLimit) {
  const std::string head = "postgres://app@localhost/";
  std::string ok = head + std::string(kMaxLength - head.size(), 'd');
  ASSERT_EQ(ok.size(), 16384u);
  EXPECT_TRUE(Parse(ok));
  EXPECT_FALSE(Parse(ok + "d"));
}

TEST(Hosts, LoopbackAndValid) {
  EXPECT_TRUE(detail::LoopbackHost("127.0.0.1"));
  EXPECT_TRUE(detail::LoopbackHost("127.255.3.4"));
  EXPECT_TRUE(detail::LoopbackHost("::1"));
  EXPECT_TRUE(detail::LoopbackHost("LocalHost"));
  EXPECT_FALSE(detail::LoopbackHost("128.0.0.1"));
  EXPECT_FALSE(detail::LoopbackHost("localhost.example"));
  EXPECT_FALSE(detail::ValidHost("fe80::1%eth0"));
  EXPECT_TRUE(detail::ValidHost("db.example.com."));
  EXPECT_FALSE(detail::ValidHost("db..example"));
  EXPECT_FALSE(detail::ValidHost(std::string(64, 'a') + ".example"));
  EXPECT_FALSE(detail::ValidHost("a-.example"));
}

TEST(WithDefaultTLS, AddsTheModeAndSortsTheQuery) {
  const char* remote = "postgres://app:pw@db.example.com/veltrano";
  EXPECT_FALSE(Parse(remote));
  auto out = WithDefaultTLS(remote);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "postgres://app:pw@db.example.com/veltrano?sslmode=verify-full");
  EXPECT_TRUE(Parse(*out));

  out = WithDefaultTLS("postgres://app@127.0.0.1/db?connect_timeout=5");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "postgres://app@127.0.0.1/db?connect_timeout=5&sslmode=disable");

  out = WithDefaultTLS("postgres://app@db.example.com/db?sslmode=verify-full&connect_timeout=5");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "postgres://app@db.example.com/db?connect_timeout=5&sslmode=verify-full");

  EXPECT_EQ(WithDefaultTLS("postgres://app@db.example.com/db?sslmode=require").error(),
            kErrUnsupportedSealedConnection);
  EXPECT_EQ(WithDefaultTLS("postgres://app@localhost/db?").error(), kErrUnsupportedSealedConnection);
}

TEST(FromFields, ComposesAndTrims) {
  auto out = FromFields("  db.example.com:6432 ", " app ", "", "my db");
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, "postgres://app:@db.example.com:6432/my%20db?sslmode=verify-full");
  auto d = Parse(*out);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Database, "my db");

  out = FromFields("localhost", "app", "p@ss:w/rd", "veltrano");
  ASSERT_TRUE(out);
  d = Parse(*out);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Password, "p@ss:w/rd");
  EXPECT_EQ(d->SSLMode, "disable");

  EXPECT_FALSE(FromFields("local\thost", "app", "", "db"));
  EXPECT_FALSE(FromFields("localhost", "a\npp", "", "db"));
}

}  // namespace
}  // namespace veltrano::pgdsn
