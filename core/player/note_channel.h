// The channel that carries preview and on-screen notes from the controller to the render callback of
// the current output stream: a fixed ring, so the receiving side never blocks or allocates.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace nv::player {

// Velocity of every note the controller sends.
inline constexpr uint8_t kNoteCommandVelocity = 90;
// Notes waiting for the render callback; more than this between two callbacks are dropped.
inline constexpr std::size_t kNoteChannelCapacity = 256;

struct NoteCommand {
  double length_ms = 0;
  uint8_t key = 0;
  uint8_t velocity = kNoteCommandVelocity;
  bool operator==(const NoteCommand&) const = default;
};

namespace detail {
struct NoteRing;
}

// The sending end. Not for concurrent use: the controller keeps it behind its own mutex.
class NoteSender {
 public:
  NoteSender() = default;  // a sender without a receiver: every note is dropped
  // False when the receiving end is gone or the ring is full; the note is dropped then.
  bool send(const NoteCommand& note);

 private:
  friend struct NoteChannel;
  std::shared_ptr<detail::NoteRing> ring_;
};

// The receiving end, owned by one render callback. Dropping it makes later sends fail.
class NoteReceiver {
 public:
  NoteReceiver() = default;
  NoteReceiver(NoteReceiver&&) noexcept = default;
  NoteReceiver& operator=(NoteReceiver&& other) noexcept;
  NoteReceiver(const NoteReceiver&) = delete;
  NoteReceiver& operator=(const NoteReceiver&) = delete;
  ~NoteReceiver();
  // The oldest queued note, without blocking. Audio thread.
  std::optional<NoteCommand> try_receive();

 private:
  friend struct NoteChannel;
  void close();
  std::shared_ptr<detail::NoteRing> ring_;
};

struct NoteChannel {
  NoteSender sender;
  NoteReceiver receiver;
  static NoteChannel make();
};

}  // namespace nv::player
