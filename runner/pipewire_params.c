/*
 * Builds and reads the SPA pods of the stream's negotiation: first the picture formats on offer,
 * then, once one is fixed, the kinds of buffer memory. The pods are written into the caller's
 * `buffer` and `params[0]` points into it, so `buffer` must outlive the use of `params`. The
 * builders return 0 when `capacity` leaves no slot or no pod came out.
 */
#include "runner/pipewire_params.h"

#include <spa/buffer/buffer.h>
#include <spa/param/buffers.h>
#include <spa/param/format-utils.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

int quelto_pw_format_params(uint8_t *buffer, size_t size, const struct spa_pod **params, int capacity)
{
    if (capacity < 1)
        return 0;
    struct spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, (uint32_t)size);
    struct spa_rectangle smallest = SPA_RECTANGLE(1, 1), usual = SPA_RECTANGLE(1920, 1080),
                         largest = SPA_RECTANGLE(16384, 16384);
    /* A fixed rate of 0/1 announces a variable frame rate; the maxFramerate range then bounds it. */
    struct spa_fraction none = SPA_FRACTION(0, 1), least = SPA_FRACTION(0, 1), usualRate = SPA_FRACTION(30, 1),
                        most = SPA_FRACTION(1000, 1);
    /* An enum choice names its default first and then the alternatives, so BGRx stands twice and
       the count of 3 covers two formats. */
    params[0] = spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&usual, &smallest, &largest), SPA_FORMAT_VIDEO_framerate,
        SPA_POD_Fraction(&none), SPA_FORMAT_VIDEO_maxFramerate, SPA_POD_CHOICE_RANGE_Fraction(&usualRate, &least, &most));
    return params[0] ? 1 : 0;
}

int quelto_pw_buffer_params(uint8_t *buffer, size_t size, const struct spa_pod **params, int capacity)
{
    if (capacity < 1)
        return 0;
    struct spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, (uint32_t)size);
    /* The flags are a bit mask with one bit per SPA data type number, hence the shifts. */
    params[0] = spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
                                           SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr)));
    return params[0] ? 1 : 0;
}

/* The outputs are written only on success; on 0 they keep what the caller put there. */
int quelto_pw_parse_format(const struct spa_pod *param, uint32_t *format, uint32_t *width, uint32_t *height)
{
    uint32_t mediaType = 0, mediaSubtype = 0;
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video
        || mediaSubtype != SPA_MEDIA_SUBTYPE_raw)
        return 0;
    struct spa_video_info_raw info;
    if (spa_format_video_raw_parse(param, &info) < 0)
        return 0;
    *format = info.format;
    *width = info.size.width;
    *height = info.size.height;
    return 1;
}
