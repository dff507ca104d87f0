// Segment loop, stitching and joining of the offline transcription.
#include "transcribe/segment.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <unordered_map>

namespace nv {

// Transcribes whole recordings segment by segment and merges the results into one event list.
// transcribe_channels checks the input, then model_worker starts a thread that computes feature
// blocks while its own loop decodes them in the same order. stitch_events settles overlaps between
// a new segment and the events kept so far; join_events flattens the classes and trims what still
// overlaps. Starts rise by one hop each, and stitching relies on that order.
std::vector<uint64_t> segment_starts(uint64_t n) {
  const uint64_t count = segment_count(n);
  std::vector<uint64_t> starts(count);
  for (uint64_t k = 0; k < count; ++k) starts[k] = k * kSegmentHopSamples;
  return starts;
}

void stitch_events(EventMap& map, std::span<const TranscriptionEvent> segment_events) {
  for (const TranscriptionEvent& ev : segment_events) {
    std::vector<TranscriptionEvent>& list = map[ev.cls];
    // Strict, so an event starting exactly where the last one ends counts as separate. With last
    // at [10, 20], an event [15, 30] leaves [15, 30] if its onset is real, else [10, 30].
    if (!list.empty() && list.back().offset > ev.onset) {
      TranscriptionEvent& last = list.back();
      if (ev.onset_real) {
        last = ev;
      } else {
        last.offset = std::max(last.offset, ev.offset);
        last.offset_real = ev.offset_real;
      }
    } else if (ev.onset_real) {
      list.push_back(ev);
    }
  }
}

TranscribeResult<EventMap> model_worker(std::span<const std::vector<float>> channels, std::span<const uint64_t> starts,
                                        uint64_t n, FrontEndTools tools, Transcriber& transcriber,
                                        const SegmentProgress& progress) {
  FeatureChannel channel;
  std::exception_ptr front_end_failure;
  std::thread front_end([&, tools = std::move(tools)]() mutable {
    // An exception leaving a thread's function would terminate the process, so it is stored here
    // and rethrown after the join.
    try {
      front_end_worker(channels, starts, n, channel, std::move(tools));
    } catch (...) {
      front_end_failure = std::current_exception();
      channel.close_sender();
    }
  });
  // Whatever way the loop ends, the front end is stopped and joined, and its failed check surfaces here.
  struct Join {
    FeatureChannel& ch;
    std::thread& th;
    std::exception_ptr& failure;
    // The channel is closed before the join, or a front end blocked in send() would never finish.
    // noexcept(false) permits the rethrow, which is skipped during unwinding, where a second
    // exception would terminate.
    ~Join() noexcept(false) {
      ch.close_receiver();
      th.join();
      if (failure && std::uncaught_exceptions() == 0) std::rethrow_exception(failure);
    }
  } join{channel, front_end, front_end_failure};

  std::array<uint64_t, kEventClasses> start;
  start.fill(kFirstStartFrame);
  EventMap map;
  NetworkOutputs outputs;
  const uint64_t total = starts.size();
  for (uint64_t k = 0; k < total; ++k) {
    std::optional<std::vector<float>> block = channel.receive();
    if (!block) return transcribe_fail(TranscribeErrorKind::Prediction, "front end stopped early");
    auto events = transcribe_segment(transcriber, *block, starts[k], start, outputs);
    if (!events) return tl::unexpected(events.error());
    stitch_events(map, *events);
    if (progress) progress(k + 1, total);
  }
  return map;
}

std::vector<TranscriptionEvent> join_events(const EventMap& map) {
  std::vector<TranscriptionEvent> all;
  for (const auto& [cls, list] : map) all.insert(all.end(), list.begin(), list.end());
  // Onset order lets the loop below treat the last event seen of a class as the direct predecessor
  // of the next.
  std::sort(all.begin(), all.end(), event_before);
  std::unordered_map<int32_t, size_t> latest;
  for (size_t i = 0; i < all.size(); ++i) {
    auto it = latest.find(all[i].cls);
    // In one class, [0, 10] followed by [6, 12] becomes [0, 6] and [6, 12].
    if (it != latest.end() && all[it->second].offset > all[i].onset) all[it->second].offset = all[i].onset;
    latest[all[i].cls] = i;
  }
  // The cuts changed offsets, which are part of the sort key.
  std::sort(all.begin(), all.end(), event_before);
  return all;
}

TranscribeResult<std::vector<TranscriptionEvent>> transcribe_channels(Transcriber& transcriber,
                                                                      std::span<const std::vector<float>> channels,
                                                                      const SegmentProgress& progress) {
  if (channels.empty()) return transcribe_fail(TranscribeErrorKind::InvalidInput, "no audio channels");
  const uint64_t n = channels[0].size();
  for (const auto& ch : channels) {
    if (ch.size() != n) return transcribe_fail(TranscribeErrorKind::InvalidInput, "channel lengths differ");
  }
  auto tools = prepare_front_end(transcriber);
  if (!tools) return tl::unexpected(tools.error());
  const std::vector<uint64_t> starts = segment_starts(n);
  auto map = model_worker(channels, starts, n, std::move(*tools), transcriber, progress);
  if (!map) return tl::unexpected(map.error());
  return join_events(*map);
}

}  // namespace nv
