// MIDI file export of a song's notes document.
#include "app/score/midi_export.h"

#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "core/util.h"

namespace nv {
namespace {

struct Timed {
  uint64_t tick;
  midi::Event event;
};

uint64_t tick_of(int64_t song_ms, int64_t offset_ms) {
  // Ticks beyond what a delta time can encode are clamped rather than wrapped.
  return static_cast<uint64_t>(std::clamp<int64_t>(sat_sub(song_ms, offset_ms), 0, midi::kMaxVlq));
}

std::vector<midi::Event> finish_track(const char* name, std::vector<Timed> events) {
  std::stable_sort(events.begin(), events.end(), [](const Timed& a, const Timed& b) { return a.tick < b.tick; });
  std::vector<midi::Event> track;
  track.reserve(events.size() + 3);
  track.push_back(midi::Event::meta(0, midi::kMetaTrackName, std::vector<uint8_t>(name, name + std::strlen(name))));
  track.push_back(midi::Event::meta(0, midi::kMetaTempo,
                                    {static_cast<uint8_t>(kExportTempoUsPerBeat >> 16),
                                     static_cast<uint8_t>(kExportTempoUsPerBeat >> 8),
                                     static_cast<uint8_t>(kExportTempoUsPerBeat)}));
  uint64_t last = 0;
  for (auto& t : events) {
    t.event.delta = static_cast<uint32_t>(t.tick - last);
    last = t.tick;
    track.push_back(std::move(t.event));
  }
  track.push_back(midi::Event::meta(0, midi::kMetaEndOfTrack, {}));
  return track;
}

}  // namespace

midi::Smf build_export_smf(const SongNotes& doc) {
  // Note spans per hand first: a note that still sounds when the next note of its key and hand begins
  // is ended there, so each note on meets its own note off and no reader merges or loses notes.
  struct Span {
    uint64_t on, off;
  };
  std::vector<Span> spans(doc.notes.size());
  std::map<std::pair<bool, uint8_t>, std::vector<size_t>> by_key;
  for (size_t i = 0; i < doc.notes.size(); ++i) {
    const Note& n = doc.notes[i];
    uint64_t on = tick_of(n.time, doc.offset_ms);
    uint64_t off = tick_of(sat_add(sat_sub(n.time, doc.offset_ms), std::max<int64_t>(1, n.duration)), 0);
    if (off <= on) off = std::min<uint64_t>(on + 1, midi::kMaxVlq);
    spans[i] = {on, off};
    by_key[{n.left, static_cast<uint8_t>(n.note & 0x7F)}].push_back(i);
  }
  for (auto& [key, idx] : by_key) {
    std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return spans[a].on < spans[b].on; });
    for (size_t k = 0; k + 1 < idx.size(); ++k)
      spans[idx[k]].off = std::min(spans[idx[k]].off, std::max(spans[idx[k]].on, spans[idx[k + 1]].on));
  }
  // Collected in order of onset (the document's own order when it is sorted, as stored documents are),
  // so a shortened note's off precedes the next note on of its key at the same tick.
  std::vector<size_t> order(doc.notes.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return spans[a].on < spans[b].on; });
  std::vector<Timed> right, left;
  for (size_t i : order) {
    const Note& n = doc.notes[i];
    // A velocity of 0 would read back as a note off and lose the note: it is written as 1.
    uint8_t velocity = static_cast<uint8_t>(std::clamp<int>(n.velocity, 1, 127));
    auto& track = n.left ? left : right;
    track.push_back({spans[i].on, midi::Event::channel_message(0, midi::kNoteOn, 0, n.note & 0x7F, velocity)});
    track.push_back({spans[i].off, midi::Event::channel_message(0, midi::kNoteOff, 0, n.note & 0x7F, 0)});
  }
  for (const Pedal& p : doc.pedals) {
    uint64_t on = tick_of(p.time, doc.offset_ms);
    uint64_t off = tick_of(sat_add(sat_sub(p.time, doc.offset_ms), std::max<int64_t>(1, p.duration)), 0);
    if (off <= on) off = std::min<uint64_t>(on + 1, midi::kMaxVlq);
    uint8_t controller = p.controller & 0x7F;
    uint8_t value = static_cast<uint8_t>(std::clamp<int>(p.value, 64, 127));
    right.push_back({on, midi::Event::channel_message(0, midi::kControlChange, 0, controller, value)});
    right.push_back({off, midi::Event::channel_message(0, midi::kControlChange, 0, controller, 0)});
  }
  midi::Smf smf;
  smf.format = 1;
  smf.timing.ticks_per_beat = kExportTicksPerBeat;
  smf.tracks.push_back(finish_track("Right hand", std::move(right)));
  smf.tracks.push_back(finish_track("Left hand", std::move(left)));
  return smf;
}

Status write_binary_file(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(std::strerror(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return fail(std::strerror(errno));
  return {};
}

}  // namespace nv
