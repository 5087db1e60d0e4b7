// The host's end of a guest link, for driving a runner (or anything else
// that serves the link) exactly as the platform's device does. Every frame it
// receives is checked to hold whole guest messages only and at most
// MaxFrameBytes, as the host's reads require.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "GuestMessages.h"
#include "Waiting.h"

// One message taken out of a frame from the guest.
struct GuestMessageView {
  std::uint32_t tag = 0;
  std::uint32_t service = 0;
  std::uint32_t unit = 0;
  std::uint32_t kind = 0;
  std::uint32_t word28 = 0;  // exit code, or output stream
  std::string text;          // output text
  std::size_t size = 0;
};

// What a run sent back.
struct RunResult {
  std::string output;
  std::uint32_t exitCode = 0;
  bool exited = false;
  std::size_t messages = 0;
};

// Splits a frame into messages; adds a gtest failure for a frame that holds a
// partial message, a non-guest tag or more than MaxFrameBytes.
std::vector<GuestMessageView> SplitFrame(const Bytes& frame);

class FrameClient;

// Connects to the socket and completes the attach, expecting it admitted.
FrameClient AttachedClient(const std::string& socketPath);

// Pings `unit` and expects its one pong back, in a frame of its own.
void ExpectPong(FrameClient& client, std::uint32_t unit);

class FrameClient {
 public:
  explicit FrameClient(int readFd, int writeFd = -1);  // owns both
  static FrameClient Connect(const std::string& socketPath);
  FrameClient(FrameClient&& other) noexcept;
  FrameClient& operator=(FrameClient&&) = delete;
  FrameClient(const FrameClient&) = delete;
  FrameClient& operator=(const FrameClient&) = delete;
  ~FrameClient();

  void SendFrame(const Bytes& payload);
  void SendRaw(const Bytes& bytes);
  // Sends the attach request; returns the status the peer answered.
  std::uint32_t Attach(std::uint32_t target = 1, std::uint32_t unit = 1);
  // The next frame; false at end of stream or when none came in time.
  bool ReadFrame(Bytes& frame, std::chrono::milliseconds limit = LinkDeadline);
  // The next frame's messages, checking the frame's shape.
  std::vector<GuestMessageView> ReadMessages(std::chrono::milliseconds limit = LinkDeadline);
  // Reads until an exit message arrives (or the link ends).
  RunResult CollectRun(std::chrono::milliseconds limit = LinkDeadline);
  // True when the peer has closed its end within the limit.
  bool WaitClosed(std::chrono::milliseconds limit = LinkDeadline);
  void Close();

  std::size_t FramesRead() const { return frames_; }

 private:
  bool ReadExact(std::uint8_t* bytes, std::size_t count, std::chrono::steady_clock::time_point until);

  int readFd_ = -1;
  int writeFd_ = -1;
  std::size_t frames_ = 0;
};
