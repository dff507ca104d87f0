// A single-producer, single-consumer ring with a flag for a dropped receiving end.
#include "core/player/note_channel.h"

namespace nv::player {

namespace detail {

// Passes notes between two threads without a lock, through a ring both ends share. The counters
// are not wrapped at the capacity, only the slot number is, so equal counters mean empty and a gap
// of 256 means full. Each side stores only its own counter, which is why there may be just one
// sending and one receiving thread at a time.
struct NoteRing {
  std::array<NoteCommand, kNoteChannelCapacity> items{};
  std::atomic<std::size_t> head{0};  // next slot to read; written by the receiver
  std::atomic<std::size_t> tail{0};  // next slot to write; written by the sender
  std::atomic<bool> receiver_alive{true};
};

}  // namespace detail

bool NoteSender::send(const NoteCommand& note) {
  if (!ring_ || !ring_->receiver_alive.load(std::memory_order_acquire)) return false;
  const std::size_t tail = ring_->tail.load(std::memory_order_relaxed);
  const std::size_t head = ring_->head.load(std::memory_order_acquire);
  // With tail 300 and head 44 the gap is 256: slot 44 still holds an unread note.
  if (tail - head == kNoteChannelCapacity) return false;
  ring_->items[tail % kNoteChannelCapacity] = note;
  // Stored after the slot is written, so a receiver that acquires this tail sees the whole note.
  ring_->tail.store(tail + 1, std::memory_order_release);
  return true;
}

NoteReceiver& NoteReceiver::operator=(NoteReceiver&& other) noexcept {
  if (this != &other) {
    close();
    ring_ = std::move(other.ring_);
  }
  return *this;
}

NoteReceiver::~NoteReceiver() { close(); }

void NoteReceiver::close() {
  if (ring_) ring_->receiver_alive.store(false, std::memory_order_release);
  ring_.reset();
}

std::optional<NoteCommand> NoteReceiver::try_receive() {
  if (!ring_) return std::nullopt;
  const std::size_t head = ring_->head.load(std::memory_order_relaxed);
  const std::size_t tail = ring_->tail.load(std::memory_order_acquire);
  if (head == tail) return std::nullopt;
  NoteCommand note = ring_->items[head % kNoteChannelCapacity];
  // Frees the slot only after the copy; any earlier and the sender could overwrite it during the
  // read.
  ring_->head.store(head + 1, std::memory_order_release);
  return note;
}

NoteChannel NoteChannel::make() {
  NoteChannel c;
  auto ring = std::make_shared<detail::NoteRing>();
  c.sender.ring_ = ring;
  c.receiver.ring_ = std::move(ring);
  return c;
}

}  // namespace nv::player
