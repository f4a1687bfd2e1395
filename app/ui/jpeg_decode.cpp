#include "ui/jpeg_decode.h"

#include "core/jpeg_scans.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>
#include <libyuv/scale_argb.h>
#include <turbojpeg.h>

namespace quelto::ui {

namespace {

std::atomic<int> g_liveImages{0};

// Pixel buffers of decoded frames, kept for the next frames when given back. Frames of the same
// size follow each other several times a second: megabytes taken from the heap and given back for
// each one are faulted in afresh every time and scatter the heap. What is kept goes once no
// decoded image is left (the session is over).
class PixelBuffers {
public:
    static PixelBuffers &instance()
    {
        static PixelBuffers buffers;
        return buffers;
    }
    // Room for `bytes`, 64-byte aligned; null when memory is short.
    uchar *take(size_t bytes)
    {
        {
            const std::lock_guard lock(m_mutex);
            for (auto it = m_spare.begin(); it != m_spare.end(); ++it) {
                // Not one much larger than asked: it would sit idle under a small picture.
                if (capacity(*it) >= bytes && capacity(*it) / 2 <= bytes) {
                    uchar *base = *it;
                    m_spare.erase(it);
                    return base + kHeader;
                }
            }
        }
        auto *base = static_cast<uchar *>(std::aligned_alloc(kHeader, kHeader + (bytes + kHeader - 1) / kHeader * kHeader));
        if (!base)
            return nullptr;
        std::memcpy(base, &bytes, sizeof bytes);
        return base + kHeader;
    }
    void give(uchar *pixels)
    {
        if (!pixels)
            return;
        uchar *base = pixels - kHeader;
        const std::lock_guard lock(m_mutex);
        if (m_spare.size() < kKept)
            m_spare.push_back(base);
        else
            std::free(base);
    }
    // Called when the last decoded image went.
    void release()
    {
        const std::lock_guard lock(m_mutex);
        for (uchar *base : std::exchange(m_spare, {}))
            std::free(base);
    }

private:
    static constexpr size_t kHeader = 64;
    // The shown picture, the one being decoded and the decoder's larger one before scaling.
    static constexpr size_t kKept = 3;
    static size_t capacity(const uchar *base)
    {
        size_t bytes = 0;
        std::memcpy(&bytes, base, sizeof bytes);
        return bytes;
    }
    std::mutex m_mutex;
    std::vector<uchar *> m_spare;
};

void releaseDecoded(void *pixels)
{
    PixelBuffers::instance().give(static_cast<uchar *>(pixels));
    if (--g_liveImages == 0)
        PixelBuffers::instance().release();
}

} // namespace

QImage decodeJpeg(const QByteArray &jpeg, QSize size)
{
    if (core::jpegScanCount(jpeg) > core::kMaxJpegScans)
        return {};
    tjhandle handle = tjInitDecompress();
    if (!handle)
        return {};
    QImage image;
    int width = 0;
    int height = 0;
    int subsampling = 0;
    int colorspace = 0;
    const auto *data = reinterpret_cast<const unsigned char *>(jpeg.constData());
    if (tjDecompressHeader3(handle, data, jpeg.size(), &width, &height, &subsampling, &colorspace) == 0 && width > 0
        && height > 0 && width <= 16384 && height <= 16384) {
        QSize target(width, height);
        QSize decoded = target;
        if (size.isValid() && !size.isEmpty() && size.width() < width && size.height() < height) {
            target = size;
            // Only the decoder's halving scales have fast transforms; its others (7/8, 3/4, 5/8…)
            // cost more than decoding every pixel. The smallest halving that still covers the
            // target leaves less than 2:1 to the bilinear step, so every decoded pixel counts.
            for (const int denominator : {2, 4, 8}) {
                const tjscalingfactor factor{1, denominator};
                const QSize smaller(TJSCALED(width, factor), TJSCALED(height, factor));
                if (smaller.width() < size.width() || smaller.height() < size.height())
                    break;
                decoded = smaller;
            }
        }
        PixelBuffers &buffers = PixelBuffers::instance();
        const int stride = decoded.width() * 4;
        const int targetStride = target.width() * 4;
        const bool scaling = decoded != target;
        uchar *pixels = buffers.take(size_t(targetStride) * size_t(target.height()));
        uchar *whole = scaling ? buffers.take(size_t(stride) * size_t(decoded.height())) : pixels;
        if (pixels && whole
            && tjDecompress2(handle, data, jpeg.size(), whole, decoded.width(), stride, decoded.height(), TJPF_BGRX,
                             TJFLAG_FASTDCT | TJFLAG_LIMITSCANS)
                   == 0
            && (!scaling
                || libyuv::ARGBScale(whole, stride, decoded.width(), decoded.height(), pixels, targetStride, target.width(),
                                     target.height(), libyuv::kFilterBilinear)
                       == 0)) {
            ++g_liveImages;
            image = QImage(pixels, target.width(), target.height(), targetStride, QImage::Format_RGB32, releaseDecoded,
                           pixels);
        } else {
            buffers.give(pixels);
            pixels = nullptr;
        }
        if (scaling)
            buffers.give(whole);
        // A frame that failed while nothing is shown keeps nothing in reserve.
        if (image.isNull() && g_liveImages.load() == 0)
            buffers.release();
    }
    tjDestroy(handle);
    return image;
}

int liveDecodedImages()
{
    return g_liveImages.load();
}

} // namespace quelto::ui
