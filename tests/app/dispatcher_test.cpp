// A throw inside a command body or a background job answers the page (or is logged) and leaves
// the process and the runtime's threads working.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>

#include "app/dispatcher.hpp"
#include "platform/runtime.hpp"

namespace {

using qrv::Result;
using qrv::shell::Invocation;
using qrv::shell::json;

// Waits without a time assertion: a reply that never comes fails the test, it does not hang it.
template <class T>
T wait_for(std::future<T>& f) {
  if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "no answer";
    return T{};
  }
  return f.get();
}

Invocation make_call(const char* command, std::promise<std::string>& answer) {
  Invocation inv;
  inv.command = command;
  inv.args = json::object();
  inv.window_label = "main";
  inv.reply = [&answer](Result<json> r) { answer.set_value(r ? "ok:" + r->dump() : "err:" + r.error()); };
  return inv;
}

Result<json> throws_runtime_error(const Invocation&) { throw std::runtime_error("disk on fire"); }
Result<json> throws_json_type_error(const Invocation& inv) {
  return json(inv.args.at("missing").get<std::string>());  // nlohmann throws out_of_range here
}
Result<json> throws_non_exception(const Invocation&) { throw 42; }
Result<json> answers_fine(const Invocation&) { return json("fine"); }

TEST(Dispatcher, ABodyThatThrowsAnswersWithTheMessage) {
  using Runner = void (*)(Invocation&, qrv::app::CommandBody);
  const std::pair<const char*, Runner> runners[] = {
      {"sync", qrv::app::sync_command_wrapper},
      {"future", qrv::app::command_future},
  };
  struct Case {
    qrv::app::CommandBody body;
    const char* answer;
  };
  const Case cases[] = {
      {throws_runtime_error, "err:disk on fire"},
      {throws_json_type_error, "err:[json.exception.out_of_range.403] key 'missing' not found"},
      {throws_non_exception, "err:unknown exception"},
      {answers_fine, "ok:\"fine\""},
  };
  // Twice as many throwing tasks as the runtime has threads: each must come back to serve.
  for (int round = 0; round < 8; ++round) {
    for (const auto& [name, run] : runners) {
      for (const auto& c : cases) {
        std::promise<std::string> answer;
        auto f = answer.get_future();
        auto inv = make_call("c", answer);
        run(inv, c.body);
        EXPECT_EQ(wait_for(f), c.answer) << name;
      }
    }
  }
}

TEST(Runtime, ThrowingJobsAreLoggedAndTheThreadsServeOn) {
  for (int i = 0; i < 16; ++i) {
    qrv::platform::spawn_task([] { throw std::runtime_error("task throws"); });
    qrv::platform::spawn_blocking([] { throw std::logic_error("job throws"); });
    // A handler posted straight to the runtime throws out of io_context::run() itself.
    boost::asio::post(qrv::platform::runtime(), [] { throw std::runtime_error("handler throws"); });
  }
  std::promise<int> task_ran, job_ran;
  auto t = task_ran.get_future(), j = job_ran.get_future();
  qrv::platform::spawn_task([&] { task_ran.set_value(1); });
  qrv::platform::spawn_blocking([&] { job_ran.set_value(2); });
  EXPECT_EQ(wait_for(t), 1);
  EXPECT_EQ(wait_for(j), 2);
}

TEST(Runtime, RunGuardedTurnsAThrowIntoAFailure) {
  auto r = qrv::platform::run_guarded([]() -> Result<int> { throw std::invalid_argument("bad"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "bad");
  auto ok = qrv::platform::run_guarded([]() -> Result<int> { return 7; });
  EXPECT_EQ(*ok, 7);
}

}  // namespace
