// Test fixtures around the pane link server: a scripted handler whose
// answers a test sets per message, and a thread that serves one, so a test
// can call the server (or let TolvernTool call it) synchronously from its
// own thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "frontend/pane_server.h"
#include "platform/run_loop.h"

namespace tolvern::frontend::testing {

/// Answers each message with what the test set (none by default) and
/// records the order of the messages and the job list -r sent. Setting
/// `vanishAt` makes the server close its connection instead of answering
/// that message.
class ScriptedPane : public PaneHandler {
 public:
  std::map<std::string, std::optional<Value>> answers;
  std::optional<std::string> vanishAt;
  PaneServer* server = nullptr;

  std::vector<std::string> asked() {
    std::lock_guard<std::mutex> guard(mutex_);
    return asked_;
  }
  std::optional<Value> receivedJobs() {
    std::lock_guard<std::mutex> guard(mutex_);
    return received_;
  }

  void readJobsFromDictArray(Value jobs) override {
    record("readJobsFromDictArray");
    std::lock_guard<std::mutex> guard(mutex_);
    received_ = std::move(jobs);
  }
  std::optional<Value> jobHistoryDictArray() override { return answer("jobHistoryDictArray"); }
  std::optional<Value> historyExpireEnabled() override { return answer("historyExpireEnabled"); }
  std::optional<Value> historyExpireTime() override { return answer("historyExpireTime"); }
  std::optional<Value> jobListVersion() override { return answer("jobListVersion"); }
  std::optional<Value> jobDictArray() override { return answer("jobDictArray"); }
  std::optional<Value> jobDictArrayAsRead() override { return answer("jobDictArrayAsRead"); }
  std::optional<Value> jobHistoryDictArrayAsRead() override {
    return answer("jobHistoryDictArrayAsRead");
  }
  std::optional<Value> productSettings() override { return answer("productSettings"); }

 private:
  void record(const std::string& member) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      asked_.push_back(member);
    }
    if (vanishAt == member && server) server->closeConnection();
  }
  std::optional<Value> answer(const std::string& member) {
    record(member);
    auto it = answers.find(member);
    return it == answers.end() ? std::nullopt : it->second;
  }

  std::mutex mutex_;
  std::vector<std::string> asked_;
  std::optional<Value> received_;
};

/// Serves `handler` under `linkName` on a thread of its own until destroyed.
class PaneThread {
 public:
  PaneThread(PaneHandler& handler, std::string linkName,
             std::optional<std::string> busAddress = {},
             std::function<void(PaneServer*)> started = nullptr) {
    thread_ = std::thread([=, this, &handler] {
      RunLoop& loop = currentRunLoop();
      std::unique_ptr<PaneServer> server =
          PaneServer::start(handler, linkName, &error_, busAddress);
      if (server) {
        server->attach(loop);
        if (started) started(server.get());
      }
      {
        std::lock_guard<std::mutex> guard(mutex_);
        loop_ = &loop;
        serving_ = server != nullptr;
        ready_ = true;
      }
      ready.notify_all();
      if (server) loop.run();
    });
    std::unique_lock<std::mutex> lock(mutex_);
    ready.wait(lock, [this] { return ready_; });
  }
  // The stop goes through the loop's queue: the thread may not have entered
  // its run yet, and a stop() before that would do nothing.
  ~PaneThread() {
    if (serving_) {
      RunLoop* loop = loop_;
      loop->performOnLoop([loop] { loop->stop(); });
    }
    thread_.join();
  }
  PaneThread(const PaneThread&) = delete;
  PaneThread& operator=(const PaneThread&) = delete;

  bool serving() const { return serving_; }
  const std::string& error() const { return error_; }

 private:
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ready;
  bool ready_ = false;
  bool serving_ = false;
  RunLoop* loop_ = nullptr;
  std::string error_;
};

}  // namespace tolvern::frontend::testing
