#pragma once

// The stream parameters of the screen stream, built with SPA's pod builder, whose macros are C.
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct spa_pod;

// The formats we read (32-bit BGRx or BGRA, any size and rate) into `buffer`; fills `params`
// and returns how many.
int quelto_pw_format_params(uint8_t *buffer, size_t size, const struct spa_pod **params, int capacity);
// Once the format is fixed: buffers in shared memory (memfd or plain memory), not DMA-BUF.
int quelto_pw_buffer_params(uint8_t *buffer, size_t size, const struct spa_pod **params, int capacity);
// Reads the negotiated size and format from a format param; 0 when it is not raw video.
int quelto_pw_parse_format(const struct spa_pod *param, uint32_t *format, uint32_t *width, uint32_t *height);

#ifdef __cplusplus
}
#endif
