// The simulated line's loop: a tick of 160 samples every 20 ms / speed,
// posted work and line-time timers first, then DTE service, then audio
// through the two delay queues.
#include "tests/support/fax_line.h"

#include <algorithm>
#include <cstdlib>

namespace ov::test {
namespace {
constexpr int kTick = 160;  // samples: 20 ms at 8 kHz
}

double DefaultFaxSpeed() {
  if (const char* s = std::getenv("OV_FAX_SPEED")) {
    double v = std::atof(s);
    if (v >= 1 && v <= 16) return v;
  }
  return 4;
}

FaxLine::FaxLine(LineEnd& a, LineEnd& b, Options options) : a_(a), b_(b), options_(options) {
  a_.line = this;
  b_.line = this;
  std::size_t delay = static_cast<std::size_t>(options_.lineDelay.count()) * 8;
  // Whole ticks, at least one, so every tick pops what it pushes.
  delay = std::max<std::size_t>(kTick, (delay + kTick - 1) / kTick * kTick);
  delayAB_.assign(delay, 0);
  delayBA_.assign(delay, 0);
}

FaxLine::~FaxLine() { Stop(); }

void FaxLine::Start() {
  std::lock_guard lk(mu_);
  if (thread_.joinable()) return;
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
}

void FaxLine::Stop() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  if (thread_.joinable()) thread_.join();
}

void FaxLine::Post(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  posted_.push_back(std::move(fn));
}

void FaxLine::After(Millis delay, std::function<void()> fn) {
  timers_.emplace(now_ + delay.count() * 8, std::move(fn));
}

// The events reach the ends at the next tick, never inside the callback of
// the end that caused them.
void FaxLine::Dial(LineEnd& from) {
  from.offHook = true;
  LineEnd* other = &Other(from);
  Post([other] { other->IncomingCall(); });
}

void FaxLine::Answer(LineEnd& by) {
  by.offHook = true;
  LineEnd* self = &by;
  LineEnd* other = &Other(by);
  Post([self, other] {
    self->Answered();
    other->Connected();
  });
}

void FaxLine::Hangup(LineEnd& by) {
  if (!by.offHook) return;
  by.offHook = false;
  // The far end learns of it once the audio still on the line has arrived;
  // telling it at once would cut off the last frames (DCN).
  LineEnd* other = &Other(by);
  After(Millis(1000), [other] {
    if (other->offHook) other->FarHangup();
  });
}

void FaxLine::Refuse(LineEnd& by, int callEvent) {
  LineEnd* caller = &Other(by);
  Post([caller, callEvent] { caller->DialRefused(callEvent); });
}

void FaxLine::Run() {
  using Clock = std::chrono::steady_clock;
  const auto tickWall = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double, std::milli>(20.0 / options_.speed));
  auto next = Clock::now();
  int16_t ab[kTick], ba[kTick], in[kTick];
  while (true) {
    std::vector<std::function<void()>> posted;
    {
      std::lock_guard lk(mu_);
      if (stop_) break;
      posted.swap(posted_);
    }
    for (auto& fn : posted) fn();
    while (!timers_.empty() && timers_.begin()->first <= now_) {
      auto fn = std::move(timers_.begin()->second);
      timers_.erase(timers_.begin());
      fn();
    }
    a_.Service();
    b_.Service();

    a_.Transmit(ab, kTick);
    b_.Transmit(ba, kTick);
    const bool up = a_.offHook && b_.offHook;
    if (!up) {
      std::fill(ab, ab + kTick, 0);
      std::fill(ba, ba + kTick, 0);
    }
    // A -> B
    std::copy(delayAB_.begin() + delayPos_, delayAB_.begin() + delayPos_ + kTick, in);
    std::copy(ab, ab + kTick, delayAB_.begin() + delayPos_);
    b_.Receive(in, kTick);
    // B -> A
    std::copy(delayBA_.begin() + delayPos_, delayBA_.begin() + delayPos_ + kTick, in);
    std::copy(ba, ba + kTick, delayBA_.begin() + delayPos_);
    a_.Receive(in, kTick);
    delayPos_ = (delayPos_ + kTick) % delayAB_.size();
    now_ += kTick;

    next += tickWall;
    auto now = Clock::now();
    if (next > now)
      std::this_thread::sleep_until(next);
    else if (now - next > std::chrono::milliseconds(200))
      next = now;  // fell far behind (a sanitizer build); don't race to catch up
  }
}

}  // namespace ov::test
