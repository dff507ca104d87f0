/* The time-stretch engine's C interface: plays audio faster or slower without changing its pitch.
   The speed is the ratio of the input and output sample counts given to each qnv_stretch_process call. */
#ifndef QNV_STRETCH_H
#define QNV_STRETCH_H

#ifdef __cplusplus
extern "C" {
#endif

/* One engine; not thread-safe: every call on one engine comes from one thread at a time. */
typedef struct qnv_stretch qnv_stretch;

/* Makes an engine for `channels` channels at `sample_rate` Hz, in its reset state. The only call that
   allocates. Returns NULL when the channel count is below 1 or above 32, the rate is below about 33.4 Hz,
   above 384000 Hz or not finite, or the engine's memory cannot be had; no C++ exception ever leaves this
   interface. */
qnv_stretch* qnv_stretch_create(int channels, float sample_rate);

/* Frees the engine and all its buffers; NULL does nothing. */
void qnv_stretch_destroy(qnv_stretch* engine);

/* Returns to the start state, keeping sizes, windows and the phase-jitter generator. Audio thread. */
void qnv_stretch_reset(qnv_stretch* engine);

/* Samples between the centre of an analysed frame and the end of the input it was analysed at. */
int qnv_stretch_input_latency(const qnv_stretch* engine);

/* Output samples between the start of a synthesised frame and its centre. */
int qnv_stretch_output_latency(const qnv_stretch* engine);

/* Pre-roll after a jump: the last `count` input samples per channel before the new position (the player
   passes qnv_stretch_input_latency of them) and the playback rate (input samples per output sample) that
   follows. Audio thread; allocates nothing. */
void qnv_stretch_seek(qnv_stretch* engine, const float* const* inputs, int count, double playback_rate);

/* Consumes exactly `input_count` samples and writes exactly `output_count` samples per channel;
   sample arrays are one pointer per channel (non-interleaved 32-bit floats). Counts below 1 mean none.
   Audio thread: never allocates, locks, logs or waits. */
void qnv_stretch_process(qnv_stretch* engine, const float* const* inputs, int input_count, float* const* outputs,
                         int output_count);

#ifdef __cplusplus
}
#endif

#endif /* QNV_STRETCH_H */
