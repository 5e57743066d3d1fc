#pragma once

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace arv::test
{
/**
    A camera for tests: every read makes a BGR frame stamped with its number (see the stand-in's
    frame tags), numbers loop after loopLength frames, and reads can be made to fail or to block.
*/
class FakeCamera : public cv::VideoCapture
{
public:
    FakeCamera (int width = 320, int height = 240, std::uint32_t loopLength = 0xffffffffu);
    ~FakeCamera() override;

    bool open (int index, int apiPreference) override;
    bool isOpened() const override { return opened.load(); }
    void release() override;
    bool read (cv::OutputArray image) override;
    bool set (int propId, double value) override;
    double get (int propId) const override;

    /** Reads fail (return false) while set. */
    std::atomic<bool> failReads { false };

    /** Reads throw an exception that is not OpenCV's while set, as a failing back end may. */
    std::atomic<bool> throwOnRead { false };

    /** Reads deliver frames with a third dimension while set; scaling such a frame for the preview throws. */
    std::atomic<bool> threeDimensionalFrames { false };

    /** Each read waits this long first, like a camera delivering frames at its own rate. */
    std::atomic<int> readDelayMs { 0 };

    /** Blocks reads until unstall(). */
    void stall();
    void unstall();

    /** Frame numbers start here (the first read delivers this number). */
    std::atomic<std::uint32_t> nextNumber { 0 };

    std::atomic<int> reads { 0 };
    std::atomic<int> releases { 0 };
    std::atomic<int> openedIndex { -1 };
    std::atomic<double> bufferSize { 0.0 };
    std::atomic<bool> readBlocked { false };

    /** The BGR colour of every pixel but the tag. */
    cv::Vec3b fill { 40, 90, 160 };

private:
    const int width, height;
    const std::uint32_t loopLength;
    std::atomic<bool> opened { true };

    std::mutex stallMutex;
    std::condition_variable stallCondition;
    bool stalled = false;
};
} // namespace arv::test
