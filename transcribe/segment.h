// The segment loop of an offline transcription: the front end on its own thread one block ahead, the
// network and the decoding on the caller's thread, and the stitching of the segments' events.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <vector>

#include "transcribe/crf.h"
#include "transcribe/frontend.h"
#include "transcribe/transcribe_types.h"
#include "transcribe/transcriber.h"

namespace nv {

// Stitched events per class value, each list in time order; every event has a real onset.
using EventMap = std::map<int32_t, std::vector<TranscriptionEvent>>;

// Called after each segment with (segments done, segment count).
using SegmentProgress = std::function<void(uint64_t done, uint64_t total)>;

// Segment starts in samples for audio of n samples per channel.
std::vector<uint64_t> segment_starts(uint64_t n);

// Adds one segment's sorted events to the map: an event overlapping its class's last one replaces it
// when its onset is real and else extends it; a non-overlapping event joins only with a real onset.
void stitch_events(EventMap& map, std::span<const TranscriptionEvent> segment_events);

// Spawns the front end on a scoped thread and decodes the segments in order. Errors end the loop:
// the network's and decoding's, and Prediction "front end stopped early".
TranscribeResult<EventMap> model_worker(std::span<const std::vector<float>> channels, std::span<const uint64_t> starts,
                                        uint64_t n, FrontEndTools tools, Transcriber& transcriber,
                                        const SegmentProgress& progress);

// All classes' events in one list sorted by (onset, offset, class), each event's offset cut back to the
// onset of its class's next event.
std::vector<TranscriptionEvent> join_events(const EventMap& map);

// The whole engine over audio already at 44100 Hz: InvalidInput "no audio channels" and "channel
// lengths differ", then the segment loop and the joining.
TranscribeResult<std::vector<TranscriptionEvent>> transcribe_channels(Transcriber& transcriber,
                                                                      std::span<const std::vector<float>> channels,
                                                                      const SegmentProgress& progress);

}  // namespace nv
