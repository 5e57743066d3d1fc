#pragma once

// The room-mode equaliser's sections as a pipeline, in plain types: the same work in pairs of doubles (RoomModeEqualizer)
// and in fours (RoomModeEightLanes.cpp, where processorRunsEightLanes says so); both give the same values.

namespace arv
{
/** Sixteen sections, eight per channel: lanes 0..7 filter channel 0 (section 0 first), lanes 8..15 channel 1. */
struct SectionLanes
{
    static constexpr int count = 16;
    static constexpr int perChannel = 8;
    alignas (32) double b0[count], b1[count], b2[count], a1[count], a2[count];
    alignas (32) double s1[count], s2[count]; // in and out: each section's state
};

/**
    Audio thread: the sixteen sections over n samples of both channels, in place. They run as a pipeline: at step t
    section s filters sample t - s, taking what section s - 1 gave one step earlier, so all of them advance at once
    instead of one after another, each still seeing its samples in order; while the pipeline fills and empties, sections
    without a sample of this block keep their states. A non-finite output goes no further than its section.

    Pack: `width` doubles side by side with load, store, broadcast, +, -, *, shiftedIn (a value or the pack before),
    last, finiteOrZero and the masks lessOrEqual, greaterThan, both and select.
*/
template <typename Pack> void runSectionPipeline (SectionLanes& lanes, float* left, float* right, int n) noexcept
{
    constexpr int width = Pack::width;
    constexpr int packs = SectionLanes::count / width;
    constexpr int packsPerChannel = SectionLanes::perChannel / width;
    Pack b0[packs], b1[packs], b2[packs], a1[packs], a2[packs], s1[packs], s2[packs], y[packs], section[packs];
    for (int p = 0; p < packs; ++p)
    {
        b0[p] = Pack::load (lanes.b0 + p * width);
        b1[p] = Pack::load (lanes.b1 + p * width);
        b2[p] = Pack::load (lanes.b2 + p * width);
        a1[p] = Pack::load (lanes.a1 + p * width);
        a2[p] = Pack::load (lanes.a2 + p * width);
        s1[p] = Pack::load (lanes.s1 + p * width);
        s2[p] = Pack::load (lanes.s2 + p * width);
        y[p] = Pack::broadcast (0.0);
        double index[width];
        for (int l = 0; l < width; ++l)
            index[l] = (double) ((p * width + l) % SectionLanes::perChannel);
        section[p] = Pack::load (index);
    }

    constexpr int lag = SectionLanes::perChannel - 1;
    for (int t = 0; t < n + lag; ++t)
    {
        Pack x[packs];
        for (int p = 0; p < packs; ++p)
        {
            if (p % packsPerChannel != 0)
                x[p] = y[p].shiftedIn (y[p - 1]);
            else
                x[p] = y[p].shiftedIn (t < n ? (double) (p == 0 ? left[t] : right[t]) : 0.0);
        }

        const bool edge = t < lag || t >= n;
        const auto now = Pack::broadcast ((double) t);
        const auto earliest = Pack::broadcast ((double) (t - n));

        for (int p = 0; p < packs; ++p)
        {
            const auto out = b0[p] * x[p] + s1[p];
            const auto next1 = b1[p] * x[p] - a1[p] * out + s2[p];
            const auto next2 = b2[p] * x[p] - a2[p] * out;
            if (edge)
            {
                const auto active = Pack::both (Pack::lessOrEqual (section[p], now), Pack::greaterThan (section[p], earliest));
                s1[p] = Pack::select (active, next1, s1[p]);
                s2[p] = Pack::select (active, next2, s2[p]);
            }
            else
            {
                s1[p] = next1;
                s2[p] = next2;
            }
            y[p] = Pack::finiteOrZero (out);
        }

        if (t >= lag)
        {
            left[t - lag] = (float) y[packsPerChannel - 1].last();
            right[t - lag] = (float) y[packs - 1].last();
        }
    }

    for (int p = 0; p < packs; ++p)
    {
        s1[p].store (lanes.s1 + p * width);
        s2[p].store (lanes.s2 + p * width);
    }
}

/** Audio thread: runSectionPipeline in fours of doubles; only where processorRunsEightLanes says so. */
void runSectionPipelineEightLanes (SectionLanes& lanes, float* left, float* right, int n) noexcept;
} // namespace arv
