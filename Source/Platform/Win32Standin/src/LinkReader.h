// The read side of one attached guest link: takes frames off the socket and
// puts each into one pending read, oldest read first.
//
// A thread that waits for its read takes the bytes off the socket itself (it
// holds the reading turn), so an answer wakes the waiting thread directly,
// with no thread hop in between. A background thread takes the turn for
// reads still pending after their last waiter gave up, so they complete on
// their own as on Windows. One receive takes in as many frames as have
// arrived, up to a buffer, and later reads are served from it with a copy.
// The socket is read only while no whole frame is buffered, so at most one
// buffer ahead of the reads: a guest that floods faster than the host reads
// is held back by the socket, not by host memory.
//
// Who reads the socket, and what moves it (Broken and Closed are final):
//
//   from              event                                       to
//   Idle              a waiter's read is pending                  WaiterReads
//   Idle              reads pending, no waiter for UnwatchedGrace BackgroundReads
//   WaiterReads       one wait and receive ended                  Idle
//   BackgroundReads   a waiter came, or no read is pending        Idle
//   Idle, *Reads      the endpoint hung up, failed or misframed   Broken
//   any               the handle closes                           Closed
//
// The state changes only in TakeTurn, ReleaseTurn, Break and Close. A waiter
// takes the turn again while its read is kept and its time lasts. A turn
// holder waits for data with the lock released. A waiter blocks in the
// receive itself, a single system call for an answer or a batch of output,
// and looks again every ReceiveQuantum whether its read is still wanted;
// once a quantum passed with nothing, and always for the background thread,
// it polls instead, and anything that ends its reason to (a cancel, a break,
// the close, a waiter displacing the background thread) wakes it through an
// eventfd.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "LinkFrame.h"
#include "UniqueFd.h"
#include "Win32Standin/StandinDevice.h"

namespace standin {

class LinkReader {
 public:
  enum class State { Idle, WaiterReads, BackgroundReads, Broken, Closed };
  using Clock = std::chrono::steady_clock;

  // What one receive took in.
  struct Received {
    std::size_t bytes = 0;
    bool hungUp = false;    // the endpoint closed the link or it failed
    bool timedOut = false;  // the waiter's deadline passed with nothing
  };

  // Reads `socket`, which stays the caller's and must outlive the reader.
  // Null with *error set when the reader's resources cannot be had.
  static std::unique_ptr<LinkReader> Start(int socket, DWORD* error);
  ~LinkReader();  // closes, then joins the background thread
  LinkReader(const LinkReader&) = delete;
  LinkReader& operator=(const LinkReader&) = delete;

  // Completes the read at once from a received frame (its status), fails it
  // on a broken link, or keeps it and returns ERROR_IO_PENDING.
  DWORD Submit(StandinRequest* read);
  // Lets the calling thread serve `read` until it completes or `milliseconds`
  // (INFINITE for no limit) pass.
  void Wait(StandinRequest* read, DWORD milliseconds);
  // Completes a kept read with ERROR_OPERATION_ABORTED; nothing if it is done.
  void Cancel(StandinRequest* read);
  bool IsBroken();

 private:
  LinkReader(int socket, qv::UniqueFd wake);

  // State changes.
  void TakeTurn(State reading);
  void ReleaseTurn(State reading);
  void Break();
  void Close();  // aborts every kept read and ends the background thread's loop

  // With the lock held.
  bool Kept(const StandinRequest* read) const;
  bool FrontFrame(qv::link::FrameCut& cut);
  DWORD FrameIntoRead(const qv::link::FrameCut& cut, StandinRequest* read);
  void FailKept(DWORD error);
  void DeliverFrames();
  void MakeRoom();
  void TakeIn(const Received& received);
  void ReceiveArrived();
  void WakeHolder();
  bool ReadTurn(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, bool& block);
  Received PollAndReceive(std::uint8_t* room, std::size_t roomBytes, Clock::time_point deadline);
  bool ReceiveWithin(std::uint8_t* room, std::size_t roomBytes, Clock::time_point deadline, Received& received);
  bool Sleep(std::unique_lock<std::mutex>& lock, Clock::time_point deadline);
  void LeaveWaiting();

  void ServeUnwatched();

  const int socket_;
  const qv::UniqueFd wake_;  // interrupts the turn holder's poll
  std::thread background_;

  std::mutex mutex_;  // guards everything below
  std::condition_variable turnOrReads_;  // waiters: the turn is free or reads completed
  std::condition_variable unwatched_;    // the background thread
  State state_ = State::Idle;
  int waiters_ = 0;  // threads in Wait
  Clock::time_point unwatchedSince_;
  // A hint, not a state: the last receive took in a lot, so the guest is
  // ahead of the reads and a look at the socket before a read pends will
  // likely find more. Otherwise (answers, or output slower than the host
  // reads) the look would only cost a system call: the waiter's receive
  // takes whatever comes.
  bool lookFirst_ = false;
  std::deque<StandinRequest*> kept_;
  // The socket's receive timeout is one quantum; only turn holders set it.
  bool receiveTimeoutSet_ = false;
  // Received bytes not yet handed out: whole frames, then at most one partial.
  std::unique_ptr<std::uint8_t[]> input_;
  std::size_t inputBegin_ = 0;
  std::size_t inputEnd_ = 0;
};

}  // namespace standin
