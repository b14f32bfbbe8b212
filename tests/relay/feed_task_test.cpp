/*
 * Plays scripted pass outcomes through feed_task::run and compares the order of the step calls
 * with a table. In ScriptedSteps, attempt() returns or throws the next scripted outcome, failed()
 * and reconnect() give their preset answers, and all three append to one call list. The steps
 * object has to outlive the io_context run, because that list is read afterwards.
 */
#include "relay/feed_task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace depthscope {
namespace {

namespace asio = boost::asio;
using feed_task::Next;
using Strings = std::vector<std::string>;

// What one scripted pass does after it has suspended once: return a value, or throw.
struct ThrowInPass {
  std::string what;  // empty: throw something that is not a std::exception
};
using ScriptedPass = std::variant<Next, ThrowInPass>;

// Steps that play a script and record every call.
struct ScriptedSteps {
  std::vector<ScriptedPass> passes;
  Next after_failure = Next::End;
  std::vector<bool> reconnects;  // what each reconnect() returns
  Strings calls;
  std::size_t pass = 0;
  std::size_t reconnect_at = 0;

  asio::awaitable<Next> attempt() {
    calls.push_back("attempt");
    co_await asio::post(asio::use_awaitable);  // a pass suspends before it ends
    // The cursor moves on before the outcome is acted on, so a pass that throws is not replayed by
    // the following attempt. at() turns a pass beyond the script into std::out_of_range.
    const ScriptedPass& p = passes.at(pass++);
    if (const auto* t = std::get_if<ThrowInPass>(&p)) {
      // An int matches no std::exception handler, so this case reaches failed() as a null pointer.
      if (t->what.empty()) throw 7;
      throw std::runtime_error(t->what);
    }
    co_return std::get<Next>(p);
  }

  Next failed(const std::exception* e) {
    calls.push_back(e ? "failed: " + std::string(e->what()) : "failed: not a std::exception");
    return after_failure;
  }

  asio::awaitable<bool> reconnect() {
    calls.push_back("reconnect");
    co_await asio::post(asio::use_awaitable);
    // True ends the task and false leads to another pass: the script {false, false} gives three
    // attempts in the table below.
    co_return reconnects.at(reconnect_at++);
  }
};

TEST(FeedTask, EachOutcomeOfAPassLeadsToItsNextStep) {
  const struct {
    const char* label;
    std::vector<ScriptedPass> passes;
    Next after_failure;
    std::vector<bool> reconnects;
    Strings calls;
  } cases[] = {
      {"End ends at once", {Next::End}, Next::End, {}, {"attempt"}},
      {"StartOver skips the reconnect step",
       {Next::StartOver, Next::End},
       Next::End,
       {},
       {"attempt", "attempt"}},
      {"Reconnect runs the reconnect step, then a new pass",
       {Next::Reconnect, Next::Reconnect, Next::End},
       Next::End,
       {false, false},
       {"attempt", "reconnect", "attempt", "reconnect", "attempt"}},
      {"a reconnect step that says so ends the task",
       {Next::Reconnect},
       Next::End,
       {true},
       {"attempt", "reconnect"}},
      {"an exception goes to failed(), whose answer is followed",
       {ThrowInPass{"boom"}, Next::End},
       Next::Reconnect,
       {false},
       {"attempt", "failed: boom", "reconnect", "attempt"}},
      {"an exception that is not a std::exception is not lost",
       {ThrowInPass{}, Next::End},
       Next::StartOver,
       {},
       {"attempt", "failed: not a std::exception", "attempt"}},
      {"failed() may end the task", {ThrowInPass{"x"}}, Next::End, {}, {"attempt", "failed: x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The trailing {} empties the call list and both cursors keep their default of 0, so each case
    // plays its script from the start.
    ScriptedSteps steps{c.passes, c.after_failure, c.reconnects, {}};
    asio::io_context ctx;
    auto done = asio::co_spawn(ctx, feed_task::run(steps), asio::use_future);
    ctx.run();
    // get() rethrows whatever escaped from the task, so a scripted exception that bypassed
    // failed() would show up here.
    EXPECT_NO_THROW(done.get());
    EXPECT_EQ(steps.calls, c.calls);
  }
}

}  // namespace
}  // namespace depthscope
