// Classes failures as environment failures (the database link is down or refuses the login, the disk is
// full or write-protected, the network or name resolution fails, access is denied) or as defects. Pure
// functions over error values, safe from any thread.
#pragma once

#include <string>

#include "base/errors.h"

namespace veltrano::faultclass {

// Capabilities of foreign error kinds (declared with the error type itself), found by dynamic_cast on
// each link: the packages that own those kinds derive from them.
using veltrano::NameResolutionError;
using veltrano::NetworkOpError;
using veltrano::SQLStater;

// The wrapper made by MarkEnvironment: the wrapped error's text and chain, classed as environment.
class Marked final : public ErrorNode, public EnvironmentFailer {
 public:
  explicit Marked(Error err) : err_(std::move(err)) {}
  std::string Message() const override { return err_.Text(); }
  std::string TypeName() const override { return "*faultclass.marked"; }
  std::vector<Error> Causes() const override { return {err_}; }
  bool EnvironmentFailure() const override { return true; }

 private:
  Error err_;
};

// A fixed-text environment failure, for package sentinels that must compare by identity and class as
// environment.
class EnvironmentError final : public ErrorNode, public EnvironmentFailer {
 public:
  explicit EnvironmentError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }
  std::string TypeName() const override { return "*faultclass.environmentError"; }
  bool EnvironmentFailure() const override { return true; }

 private:
  std::string text_;
};

// err wrapped so that it classes as an environment failure; text and chain unchanged. Empty stays empty.
Error MarkEnvironment(Error err);

// An environment failure with a fixed text; meant for `inline const Error kErrX = ...` sentinels.
Error NewEnvironmentError(std::string text);

// True when err's tree, judged link by link, is an environment failure (see the .cpp for the walk).
// Empty is false; never throws.
bool IsEnvironment(const Error& err);

// True when this one link, by its own kind and without unwrapping, is an environment failure. For
// callers that walk chains themselves. Never throws.
bool IsEnvironmentLink(const Error& err);

// True for the SQLSTATEs of a lost or refused database link, a server out of resources and corrupted
// data.
bool EnvironmentSQLState(std::string_view code);

}  // namespace veltrano::faultclass
