/*
 * Checks that ScopedHdrWindowPaint turns a renderer's paint report into the thread's paint flags.
 * The flags rise only when the renderer converts reserved alphas and reports extended range. They
 * are cleared again when the scope ends. Checks too that this platform's real renderer converts
 * nothing, so hdrAlpha keeps returning the normal alpha while it paints.
 */
#include "ui/HdrWindowRenderer.h"

#include <gtest/gtest.h>

namespace
{
// Stub with fixed answers, so each case sets what beginPaint reports and whether reserved alphas
// are converted; attachTo does nothing and the paint time is ignored.
class FakeRenderer : public arv::HdrWindowRenderer
{
public:
    FakeRenderer (bool converts, arv::HdrPresentationState reported)
        : converts (converts)
        , reported (reported)
    {
    }

    void attachTo (juce::Component*) override {}
    arv::HdrPresentationState beginPaint (double) override { return reported; }
    bool convertsReservedAlphas() const noexcept override { return converts; }
    juce::String describe() const override { return "fake"; }

private:
    bool converts;
    arv::HdrPresentationState reported;
};
} // namespace

TEST (HdrWindowRenderer, OnlyAConvertingRendererRaisesThePaintFlags)
{
    const struct
    {
        const char* what;
        bool converts;
        arv::HdrPresentationState reported;
        bool expectExtended, expectHdr;
    } cases[] = {
        { "converting, HDR display", true, { true, true }, true, true },
        { "converting, SDR display", true, { true, false }, true, false },
        { "converting, display claimed without extended range", true, { false, true }, false, false },
        { "not converting, claims HDR", false, { true, true }, false, false },
    };

    for (const auto& c : cases)
    {
        FakeRenderer renderer (c.converts, c.reported);
        {
            arv::ScopedHdrWindowPaint paint (renderer, 0.0);
            EXPECT_EQ (arv::HdrPaintFlags::extendedRange(), c.expectExtended) << c.what;
            EXPECT_EQ (arv::HdrPaintFlags::hdrDisplay(), c.expectHdr) << c.what;
        }
        // Checked after every case so that flags left raised could not leak into the next
        // iteration.
        EXPECT_FALSE (arv::HdrPaintFlags::extendedRange()) << c.what;
        EXPECT_FALSE (arv::HdrPaintFlags::hdrDisplay()) << c.what;
    }
}

TEST (HdrWindowRenderer, ThisPlatformsRendererKeepsTheNormalLook)
{
    auto renderer = arv::HdrWindowRenderer::createForThisPlatform();
    ASSERT_NE (renderer, nullptr);

    juce::Component window;
    renderer->attachTo (&window);
    EXPECT_FALSE (renderer->convertsReservedAlphas());

    // Several paint times are tried so that a renderer whose result depends on the time passed to
    // beginPaint is still covered.
    for (double now : { 0.0, 100.0, 1000.0 })
    {
        arv::ScopedHdrWindowPaint paint (*renderer, now);
        EXPECT_EQ (arv::hdrAlpha (26, 251), 26);
    }
    // Detaching here happens before the local window, declared after the renderer, is destroyed at
    // the end of the test.
    renderer->attachTo (nullptr);
}
