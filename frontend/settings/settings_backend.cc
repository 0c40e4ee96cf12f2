/*
 * Runs the front-end's commands away from the caller's thread and brings each result back through
 * deliver(). Two workers each own a Frontend: one serves configuration, history, stopping and
 * service requests in the order posted, the other only runs jobs, so a long run holds up nothing
 * else. A request posts a piece that fills an Outcome on the worker, and its callback is then
 * called on the thread of the SettingsBackend. The change observer lives on the configuration
 * worker's loop and reports by the same route.
 */
#include "frontend/settings/settings_backend.h"

#include "frontend/run_history.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "admin/daemon_service.h"
#include "frontend/change_observer.h"
#include "frontend/pane_server.h"
#include "frontend/settings/platform_worker.h"
#include "jobs/probes.h"
#include "platform/fd_io.h"
#include "platform/plist_xml.h"
#include "platform/unique_fd.h"

namespace tolvern::settings {

// The ChangeObserver inside is made and destroyed on the configuration worker's thread, whose loop
// it uses.
struct SettingsBackend::Observer {
  std::unique_ptr<frontend::ChangeObserver> changes;
};

namespace {

// The link name comes separately because the two front-ends must not share one; the other settings
// are the same for both.
frontend::FrontendOptions frontendOptions(const BackendOptions& options,
                                          std::optional<std::string> linkName) {
  frontend::FrontendOptions o;
  o.toolPath = options.toolPath;
  o.busAddress = options.busAddress;
  o.linkName = std::move(linkName);
  o.interactive = options.interactive;
  return o;
}

// "Disabled" of the service's job description is its switch: on only when
// it is present and false.
bool serviceSwitchedOn(const std::string& descriptionPath) {
  // O_NONBLOCK keeps the open from hanging if the path is a FIFO with no writer; the fstat on the
  // open descriptor then turns away whatever is not a regular file.
  UniqueFd fd(open(descriptionPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::optional<std::string> text = readToEnd(fd.get());
  Value description;
  if (!text || !parseXmlPropertyList(*text, &description, nullptr) || !description.isDictionary())
    return false;
  // A missing key or a value that is not a number counts as switched off, like an unreadable file.
  const Value* disabled = description.dictionary().find("Disabled");
  return disabled && disabled->isNumber() && !disabled->asBool();
}

}  // namespace

ServiceState readServiceState() {
  ServiceState state;
  DaemonService& service = daemonService();
  state.daemonRunning = service.daemonIsRunning();
  state.switchedOn = serviceSwitchedOn(service.launchdPlistPath());
  state.powerSource = powerSourceState();
  uint32_t idle = idleTimeSeconds();
  // On failure idleSeconds keeps its initial value, so the failure code is never taken for a
  // length of time.
  if (idle != kIdleTimeSecondsFailure) state.idleSeconds = idle;
  return state;
}

SettingsBackend::SettingsBackend(BackendOptions options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      config_(std::make_unique<PlatformWorker>()),
      runs_(std::make_unique<PlatformWorker>()),
      observer_(std::make_unique<Observer>()) {
  // Without a link name given, each front-end takes a fresh one of its own.
  std::optional<std::string> link = options_.linkName;
  // A given name "x" makes the second link "x-run"; with none given, both stay unset.
  std::optional<std::string> runLink;
  if (link) runLink = *link + "-run";
  // call() waits for the work to end, so capturing the local `link` by reference is sound, and
  // configFrontend_ and following_ are set before the constructor returns.
  config_->call([&] {
    configFrontend_ = std::make_unique<frontend::Frontend>(frontendOptions(options_, link));
    observer_->changes = std::make_unique<frontend::ChangeObserver>(
        config_->loop(),
        [this](const std::string& name) {
          // The observer calls back on the worker's thread. Handing over first means
          // changeHandler_ is read only on this object's thread, so it needs no lock as long as
          // setChangeHandler is called there too.
          deliver(this, [this, name] {
            if (changeHandler_) changeHandler_(name);
          });
        },
        options_.busAddress);
    following_ = observer_->changes->observing();
  });
  runs_->call([&] {
    runFrontend_ = std::make_unique<frontend::Frontend>(frontendOptions(options_, runLink));
  });
}

// Each Frontend is destroyed on the thread that made it, and the observer goes before the loop it
// uses ends. shutDown drops pieces not yet started, so their callbacks are never called, but it
// waits for the one in hand: a job still running delays this destructor.
SettingsBackend::~SettingsBackend() {
  runs_->shutDown([this] { runFrontend_.reset(); });
  config_->shutDown([this] {
    observer_.reset();
    configFrontend_.reset();
  });
}

void SettingsBackend::setChangeHandler(std::function<void(const std::string&)> handler) {
  changeHandler_ = std::move(handler);
}

void SettingsBackend::loadJobs(std::function<void(Outcome, Array)> done) {
  config_->post([this, done = std::move(done)] {
    Outcome outcome;
    outcome.ok = configFrontend_->loadJobs(&outcome.error);
    // `jobs` is dereferenced only after a load that went well; a failed one hands over an empty
    // array beside the error.
    Array jobs = outcome.ok ? *configFrontend_->configuration().jobs : Array{};
    deliver(this, [done, outcome, jobs = std::move(jobs)] { done(outcome, jobs); });
  });
}

void SettingsBackend::store(frontend::Configuration configuration,
                            std::function<void(Outcome)> done) {
  config_->post([this, configuration = std::move(configuration), done = std::move(done)] {
    // Replaces the front-end's whole configuration, so a caller must pass every part it wants
    // kept, not just the changes.
    configFrontend_->configuration() = configuration;
    Outcome outcome;
    outcome.ok = configFrontend_->storeConfiguration(&outcome.error);
    deliver(this, [done, outcome] { done(outcome); });
  });
}

// Has no Outcome to report. Both records are read in one piece, after any store posted earlier.
void SettingsBackend::loadHistory(
    std::function<void(frontend::StoredHistory, std::vector<frontend::RunRow>)> done) {
  config_->post([this, done = std::move(done)] {
    frontend::StoredHistory history = frontend::Frontend::readStoredHistory();
    std::vector<frontend::RunRow> runs = frontend::readRunHistory();
    deliver(this, [done, history = std::move(history), runs = std::move(runs)] {
      done(history, runs);
    });
  });
}

void SettingsBackend::runJob(std::string jobId, std::function<void()> progress,
                             std::function<void(Outcome)> done) {
  // Counted when asked for, not when started, so runs still waiting in the queue are included. The
  // count goes up on the caller's thread and down on this object's, so call runJob on the latter.
  ++runsInHand_;
  runs_->post([this, jobId = std::move(jobId), progress = std::move(progress),
               done = std::move(done)] {
    Outcome outcome;
    // The library calls back every quarter second; half of them will do.
    int tick = 0;
    outcome.ok = runFrontend_->runJob(
        jobId,
        [&] {
          // Callbacks 2, 4, 6 and so on are passed on, about two a second; a run that ends before
          // the second one shows no progress. `progress` is called unchecked and must not be
          // empty.
          if (++tick % 2 == 0) deliver(this, progress);
        },
        &outcome.error);
    // Queued after the last progress call, so `done` comes after it and already sees the count
    // without this run.
    deliver(this, [this, done, outcome] {
      --runsInHand_;
      done(outcome);
    });
  });
}

void SettingsBackend::stopJob(std::string jobId, std::function<void(Outcome)> done) {
  // Not behind a run of the window's own, which may be the one to stop.
  config_->post([this, jobId = std::move(jobId), done = std::move(done)] {
    Outcome outcome;
    outcome.ok = configFrontend_->stopJob(jobId, &outcome.error);
    deliver(this, [done, outcome] { done(outcome); });
  });
}

void SettingsBackend::setServiceState(bool on, std::function<void(Outcome)> done) {
  config_->post([this, on, done = std::move(done)] {
    Outcome outcome;
    outcome.ok = configFrontend_->setServiceState(on, &outcome.error);
    deliver(this, [done, outcome] { done(outcome); });
  });
}

void SettingsBackend::repair(std::function<void(Outcome)> done) {
  config_->post([this, done = std::move(done)] {
    Outcome outcome;
    outcome.ok = configFrontend_->repair(&outcome.error);
    deliver(this, [done, outcome] { done(outcome); });
  });
}

void SettingsBackend::statusReport(std::function<void(Outcome, std::vector<std::string>)> done) {
  config_->post([this, done = std::move(done)] {
    Outcome outcome;
    // No value means failure, and the caller then gets an empty list with the error. The lines go
    // out as read; statusReportInWords puts them into words.
    std::optional<std::vector<std::string>> lines = configFrontend_->statusReport(&outcome.error);
    outcome.ok = lines.has_value();
    deliver(this, [done, outcome, lines = lines.value_or(std::vector<std::string>{})] {
      done(outcome, lines);
    });
  });
}

// Queued like the rest, so a call made after setServiceState reads the state once that change has
// been tried.
void SettingsBackend::serviceState(std::function<void(ServiceState)> done) {
  config_->post([this, done = std::move(done)] {
    ServiceState state = readServiceState();
    deliver(this, [done, state] { done(state); });
  });
}

}  // namespace tolvern::settings
