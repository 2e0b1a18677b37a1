#pragma once
// One application command through the dispatcher, as the page sends it, and its answer.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lib/dispatcher.hpp"
#include "test_app.hpp"

namespace qbtest {

inline Reply call_command(framework::AppHandle app, const std::string& name,
                          framework::Json args = framework::Json::object()) {
  auto responder = std::make_shared<WaitingResponder>();
  framework::Invoke invoke{name, std::move(args), nullptr, "main", responder};
  EXPECT_TRUE(quillbarrow_lib::dispatch_command(invoke, app)) << name;
  return responder->wait();
}

}  // namespace qbtest
