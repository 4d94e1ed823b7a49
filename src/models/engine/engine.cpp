#include "models/engine/engine.hpp"

#include <system_error>
#include <utility>

#include "conf/configuration.hpp"
#include "models/engine/imap_connection.hpp"

namespace models {

std::shared_ptr<framework::HttpClient> ConfiguredHttpClient() {
    return std::make_shared<framework::CurlHttpClient>([] { return conf::Configuration.TLS.CaFile; });
}

Engine::Engine() : Engine(Peers{}) {}

Engine::Engine(Peers peers)
    : clock_(peers.clock ? std::move(peers.clock) : std::make_shared<framework::SystemClock>()),
      workerPause_(peers.workerPause),
      smtpDialer_(peers.smtpDialer ? std::move(peers.smtpDialer) : std::make_shared<smtp::TcpDialer>()),
      toolRunner_(peers.toolRunner ? std::move(peers.toolRunner) : std::make_shared<netpgp::ProcessToolRunner>()),
      http_(peers.http ? std::move(peers.http) : ConfiguredHttpClient()),
      ops_(std::make_shared<const Operations>()),
      workers_(clock_, peers.workers),
      passphrases_(clock_, workers_, *toolRunner_),
      mailPasswords_(*toolRunner_),
      imapDialer_(peers.imapDialer ? std::move(peers.imapDialer) : std::make_shared<imap::TcpDialer>()),
      oauthRefresher_(std::move(peers.oauthRefresher)),
      oauthStore_(std::move(peers.oauthStore)),
      imapPools_(*this),
      hub_(peers.hub ? std::move(peers.hub)
                     : std::make_shared<websocket_service::Hub>(websocket_service::kDefaultWriteTimeout, clock_)),
      tasks_(clock_) {
    // Events are taken from the hub's queue from the start, also those
    // published before any client can connect (they reach nobody).
    hub_->Start();
}

Engine::~Engine() { Stop(); }

std::shared_ptr<const Operations> Engine::Ops() const {
    std::lock_guard lock(opsMutex_);
    return ops_;
}

void Engine::Bind(const std::function<void(Operations&)>& edit) {
    std::lock_guard lock(opsMutex_);
    auto next = std::make_shared<Operations>(*ops_);
    edit(*next);
    ops_ = std::move(next);
}

void Engine::Stop() { (void)Stop(framework::Clock::TimePoint::max()); }

Engine::StopReport Engine::Stop(framework::Clock::TimePoint deadline) {
    std::unique_lock lock(stopMutex_);
    if (!stopBegun_) {
        stopBegun_ = true;
        // What every part hears at once: long-lived threads start no new
        // ones, the watches end their IDLE, the workers run out of requests.
        stop_.request_stop();
        threads_.RequestStop();
        idle_.Close();
        queues_.Close();
        try {
            stopper_ = std::thread([this] { RunStopSteps(); });
        } catch (const std::system_error&) {
            // No thread to be had: the steps run here, without the deadline.
            lock.unlock();
            RunStopSteps();
            lock.lock();
        }
    }
    const auto allEnded = [this] { return stepsEnded_ == kStopSteps.size(); };
    if (deadline == framework::Clock::TimePoint::max()) {
        stepEnded_.wait(lock, allEnded);
    } else if (!allEnded()) {
        lock.unlock();
        clock_->WaitFor(deadline - clock_->Now(), [&](framework::Clock::Duration limit) {
            std::unique_lock wait(stopMutex_);
            return stepEnded_.wait_for(wait, limit, allEnded);
        });
        lock.lock();
    }
    StopReport report;
    for (std::size_t i = stepsEnded_; i < kStopSteps.size(); ++i) report.overran.emplace_back(kStopSteps[i]);
    if (!report.Complete()) return report;
    // Every step has ended: the stopper's thread ends too.
    std::thread ended = std::move(stopper_);
    lock.unlock();
    if (ended.joinable()) ended.join();
    return report;
}

void Engine::RunStopSteps() {
    const auto ended = [this] {
        {
            std::lock_guard lock(stopMutex_);
            ++stepsEnded_;
        }
        stepEnded_.notify_all();
    };
    // The OpenPGP tool's runs end now and no new one starts: a request or a
    // task waiting for one (a key generation takes seconds) answers at once,
    // and no tool outlives the program.
    toolRunner_->Stop();
    ended();
    // Background tasks under way end before the threads are joined: one of
    // them may still hand work to such a thread.
    workers_.Stop();
    ended();
    threads_.Stop();
    ended();
    // A task handler may still push an event: the hub stops after it.
    tasks_.Stop();
    ended();
    // Nothing waits on its queue once it is stopped: a put is refused.
    hub_->Stop();
    ended();
    // The IMAP pools log in with the engine's password keeper: none outlives it.
    imapPools_.DropAll();
    ended();
    DropSecrets();
    ended();
}

void Engine::DropSecrets() {
    passphrases_.DropAll();
    mailPasswords_.DropAll();
}

}  // namespace models
