// A dispatcher on an in-memory device, for tests that must set what a
// pseudo-terminal cannot: modem lines, line errors, a device that stops
// taking output, and a device-control block whose writes are counted.
//
// The test feeds received bytes and line changes; each raises the comm event
// a real device would. Every device write is recorded as one string.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "faxengine/serial/dispatcher.h"

namespace ov::faxengine {

// Output passes from WriteCom into the base's queue, and the output thread brings it to
// WriteDevice. Input goes the other way: Raise stores bytes, lines or errors with an event mask,
// WaitComEvent hands over the mask, and the dispatcher then fetches the data through ReadCom,
// GetComError or GetModemStatusBits. mu_ guards the state of the fake; the output queue has the
// base's outLock_.
class FakeDevice : public TFxBaseDispatcher {
 public:
  FakeDevice() : TFxBaseDispatcher(nullptr) {}
  // The dispatcher's threads call the overrides below and use the members of this class. They must
  // end here, because the base destructor runs after those members are gone.
  ~FakeDevice() override { ShutDown(); }

  int32_t Open(uint32_t outSize = 4096, uint32_t inSize = 4096, uint8_t options = 3) {
    return OpenDevice("fake", 9600, options, outSize, inSize, 1, 8, 0);
  }

  // ---- What the test does to the device --------------------------------------
  void Feed(const std::string& bytes) { Raise(EV_RXCHAR, [&] { incoming_ += bytes; }); }
  // Modem lines as MS_*_ON bits; the comm event names the lines that changed.
  void SetLines(uint32_t lines) {
    uint32_t mask = 0;
    // The mask depends on the old lines, so it is computed under the lock inside the change. It is
    // passed by pointer, since a value would be read before the change has run and would still be
    // 0.
    Raise(0, [&] {
      uint32_t changed = lines ^ lines_;
      if (changed & MS_CTS_ON) mask |= EV_CTS;
      if (changed & MS_DSR_ON) mask |= EV_DSR;
      if (changed & MS_RLSD_ON) mask |= EV_RLSD;
      // A ring is reported only when the line comes on; the other three lines are reported on both
      // edges.
      if ((changed & MS_RING_ON) && (lines & MS_RING_ON)) mask |= EV_RING;
      lines_ = lines;
    }, &mask);
  }
  // Line-error bits (CE_*) the next GetComError reports.
  void InjectErrors(uint32_t bits) {
    // With a break among several errors only EV_BREAK is raised, but all the bits are kept for
    // GetComError.
    Raise((bits & CE_BREAK) ? EV_BREAK : EV_ERR, [&] { errors_ |= bits; });
  }
  void BlockWrites(bool blocked) {
    std::lock_guard<std::mutex> lock(mu_);
    writesBlocked_ = blocked;
    cv_.notify_all();
  }
  // The next device write takes at most `bytes`; with `thenBlock` the
  // device stops taking output after it.
  void LimitNextWrite(uint32_t bytes, bool thenBlock) {
    // Also applies to a write that is already waiting, as WriteDevice reads the limit after its
    // wait.
    std::lock_guard<std::mutex> lock(mu_);
    nextWriteLimit_ = bytes;
    blockAfterNext_ = thenBlock;
  }
  std::vector<std::string> Writes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_;
  }
  // Joins the writes, which hides where one ended; Writes() keeps the borders.
  std::string Sent() const {
    std::string all;
    for (const auto& w : Writes()) all += w;
    return all;
  }
  int StateWrites() const {
    std::lock_guard<std::mutex> lock(mu_);
    return stateWrites_;
  }
  TFxDCB DeviceState() const {
    std::lock_guard<std::mutex> lock(mu_);
    return dcb_;
  }
  // Does not count as a state write, so StateWrites() shows just what came through SetComState.
  void SetDeviceBaud(uint32_t code) {
    std::lock_guard<std::mutex> lock(mu_);
    dcb_.BaudRate = code;
  }
  std::vector<int32_t> Escapes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return escapes_;
  }

  // ---- Device operations ------------------------------------------------------
  int32_t EscapeComFunction(int32_t function) override {
    // Escapes are recorded only; they do not change lines_.
    std::lock_guard<std::mutex> lock(mu_);
    escapes_.push_back(function);
    return 0;
  }
  int32_t FlushCom(int queue) override {
    // Called before mu_ is taken, so the base is free to call CancelDeviceWrite, which locks mu_
    // itself.
    if (queue == 0) FlushOutputBuffer();
    std::lock_guard<std::mutex> lock(mu_);
    if (queue == 1) incoming_.clear();
    return 0;
  }
  uint32_t GetComError(TComStat& status) override {
    uint32_t bits;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Errors are cleared as they are read, so each is reported once. mu_ is released before
      // outLock_ is taken, and the two are not held together here.
      bits = errors_;
      errors_ = 0;
      status.InQue = static_cast<uint32_t>(incoming_.size());
    }
    status.Flags = 0;
    std::lock_guard<platform::CriticalSection> out(outLock_);
    status.OutQue = OutputWaitingLocked();
    return bits;
  }
  int32_t NoteReadFailure(int32_t) override { return 0; }
  int32_t GetComState(TFxDCB& dcb) override {
    std::lock_guard<std::mutex> lock(mu_);
    dcb = dcb_;
    return 0;
  }
  uint32_t ReadCom(uint8_t* buffer, uint32_t count) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Takes what is there and does not wait: with 10 bytes stored and a count of 4 it returns 4
    // and keeps 6. An empty device gives 0.
    uint32_t n = std::min<uint32_t>(count, static_cast<uint32_t>(incoming_.size()));
    incoming_.copy(reinterpret_cast<char*>(buffer), n);
    incoming_.erase(0, n);
    return n;
  }
  int32_t SetComState(const TFxDCB& dcb) override {
    std::lock_guard<std::mutex> lock(mu_);
    dcb_ = dcb;
    ++stateWrites_;
    return 0;
  }
  // Only queues. The bytes appear in Writes() when the output thread has passed them to
  // WriteDevice.
  uint32_t WriteCom(const uint8_t* buffer, uint32_t count) override { return QueueOutput(buffer, count); }
  bool SetupCom(uint32_t, uint32_t) override { return true; }
  int32_t OpenCom(const std::string&, uint32_t, uint32_t) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Without this, WaitComEvent and WriteDevice would fail at once after a device is closed and
    // opened again.
    closing_ = false;
    return 1;
  }
  int32_t CloseCom() override {
    // Called without mu_, which CancelComWait and CancelDeviceWrite need. closing_ then ends a
    // wait that is still going on in either of the two waiting calls.
    StopThreadsForClose();
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing_ = true;
      cv_.notify_all();
    }
    deviceHandle_ = -1;
    return 0;
  }
  int32_t YieldDevice() override { return 0; }
  int WaitComEvent(uint32_t& mask) override {
    std::unique_lock<std::mutex> lock(mu_);
    // Closing wins over a cancel, and a cancel over events. A cancel is used up by one wait, even
    // if it was set before the wait began, and the events stay pending for the next call. Events
    // raised between two waits are merged into one mask.
    cv_.wait(lock, [&] { return closing_ || cancelComm_ || pendingMask_ != 0; });
    if (closing_) return -1;
    if (cancelComm_) {
      cancelComm_ = false;
      return 0;
    }
    mask = pendingMask_;
    pendingMask_ = 0;
    return 1;
  }
  void CancelComWait() override {
    std::lock_guard<std::mutex> lock(mu_);
    cancelComm_ = true;
    cv_.notify_all();
  }
  WriteOutcome WriteDevice(const uint8_t* data, uint32_t count, uint32_t& written) override {
    std::unique_lock<std::mutex> lock(mu_);
    // If the wait ended and writes are still blocked, a cancel must be the cause, so nothing is
    // written and the outcome is a flush. When writes are not blocked, a cancel does not stop
    // them.
    cv_.wait(lock, [&] { return closing_ || cancelWrite_ || !writesBlocked_; });
    if (closing_) return kWriteFailed;
    if (writesBlocked_) return kWriteFlushed;
    // May be less than `count`: with 8 bytes offered and a limit of 6, the caller has to bring the
    // last 2 again. The limit then goes back to none.
    written = std::min(count, nextWriteLimit_);
    writes_.emplace_back(reinterpret_cast<const char*>(data), written);
    nextWriteLimit_ = UINT32_MAX;
    if (blockAfterNext_) writesBlocked_ = true;
    blockAfterNext_ = false;
    return kWriteDone;
  }
  void CancelDeviceWrite(bool on) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Stays on until it is switched off, unlike cancelComm_, which one wait uses up.
    cancelWrite_ = on;
    cv_.notify_all();
  }
  uint32_t GetModemStatusBits(bool& known) override {
    std::lock_guard<std::mutex> lock(mu_);
    known = true;
    return lines_;
  }

 private:
  // Makes the change and sets its event under one lock, so a woken waiter finds the data its mask
  // announces. `computed` is read after `change` has filled it.
  template <class F>
  void Raise(uint32_t mask, F change, uint32_t* computed = nullptr) {
    std::lock_guard<std::mutex> lock(mu_);
    change();
    pendingMask_ |= mask | (computed ? *computed : 0);
    cv_.notify_all();
  }

  // Mutable, because the const getters lock it as well.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string incoming_;
  uint32_t lines_ = MS_CTS_ON | MS_DSR_ON;
  uint32_t errors_ = 0;
  uint32_t pendingMask_ = 0;
  bool closing_ = false;
  bool cancelComm_ = false;
  bool cancelWrite_ = false;
  bool writesBlocked_ = false;
  uint32_t nextWriteLimit_ = UINT32_MAX;
  bool blockAfterNext_ = false;
  std::vector<std::string> writes_;
  std::vector<int32_t> escapes_;
  TFxDCB dcb_;
  int stateWrites_ = 0;
};

}  // namespace ov::faxengine
