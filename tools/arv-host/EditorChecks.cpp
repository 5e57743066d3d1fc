#include "EditorChecks.h"

#include "CheckSupport.h"
#include "ParameterIds.h"
#include "X11Display.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <iostream>
#include <mutex>
#include <thread>

namespace
{
using arvhost::Findings;

using P = arv::Parameter;
using Clock = std::chrono::steady_clock;

constexpr int designWidth = 1240, designHeight = 852;
constexpr int openCloseRounds = 10;
// Generous: a loaded two-core machine or a sanitizer build paints far more slowly than a desk.
constexpr int waitLimitMs = 60000;

const juce::Colour headerColour (0xff303237), pageColour (0xff24262a), bodyColour (0xff292b2f), titleTextColour (0xfff1f1f3);

/** Runs the host's message loop, which also serves the module's window through the run loop the
    host hands to the view, until the condition holds or the limit passes. */
template <typename Condition> bool pumpUntil (Condition condition, int limitMs = waitLimitMs)
{
    const auto end = Clock::now() + std::chrono::milliseconds (limitMs);
    while (! condition())
    {
        if (Clock::now() > end)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
    }
    return true;
}

juce::AudioProcessorParameter* parameterAt (juce::AudioPluginInstance& plugin, P p)
{
    const auto& all = plugin.getParameters();
    const auto index = static_cast<int> (p);
    return index < all.size() ? all[index] : nullptr;
}

/** The host's audio thread: real-time paced blocks of a test signal on every input, with a few
    parameters automated on every block, as a DAW plays a track with automation lanes. */
class HostAudio
{
public:
    explicit HostAudio (juce::AudioPluginInstance& p)
        : plugin (p)
    {
        for (auto id : { P::debugOutputGainDb, P::reflectionMixAmount, P::earlyReflectionsAmount, P::roomModesAmount, P::roomPreset })
            if (auto* param = parameterAt (plugin, id))
                automated.push_back (param);

        plugin.setRateAndBufferSizeDetails (sampleRate, blockSize);
        plugin.prepareToPlay (sampleRate, blockSize);
        buffer.setSize (juce::jmax (plugin.getTotalNumInputChannels(), plugin.getTotalNumOutputChannels()), blockSize);
        thread = std::thread ([this] { run(); });
    }

    ~HostAudio()
    {
        stop();
        plugin.releaseResources();
    }

    void stop()
    {
        running = false;
        if (thread.joinable())
            thread.join();
    }

    int blocks() const noexcept { return blocksDone.load(); }
    int nonFiniteBlocks() const noexcept { return nonFinite.load(); }

private:
    void run()
    {
        const auto period = std::chrono::microseconds ((int) (1.0e6 * blockSize / sampleRate));
        auto next = Clock::now();
        juce::MidiBuffer midi;

        for (int block = 0; running.load(); ++block)
        {
            for (size_t k = 0; k < automated.size(); ++k)
                automated[k]->setValue (0.5f + 0.5f * std::sin (0.07f * (float) block + (float) k));

            for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
                for (int n = 0; n < blockSize; ++n)
                    buffer.setSample (ch, n, 0.1f * std::sin (0.03f * (float) (block * blockSize + n) * (float) (ch + 1)));

            plugin.processBlock (buffer, midi);

            bool finite = true;
            for (int ch = 0; ch < juce::jmin (2, buffer.getNumChannels()); ++ch)
                for (int n = 0; n < blockSize; ++n)
                    finite = finite && std::isfinite (buffer.getSample (ch, n));
            if (! finite)
                ++nonFinite;
            ++blocksDone;

            // Paced like a sound card, so the message thread shares the machine as it would in a DAW.
            next = juce::jmax (next + period, Clock::now() - period);
            std::this_thread::sleep_until (next);
        }
    }

    static constexpr double sampleRate = 48000.0;
    static constexpr int blockSize = 512;

    juce::AudioPluginInstance& plugin;
    std::vector<juce::AudioProcessorParameter*> automated;
    juce::AudioBuffer<float> buffer;
    std::atomic<bool> running { true };
    std::atomic<int> blocksDone { 0 }, nonFinite { 0 };
    std::thread thread;
};

/** A host's plug-in window: a top-level window whose content is the hosted view. Without a window
    manager the native title bar takes no room, so the view's top left is the window's. */
class HostWindow final : public juce::DocumentWindow
{
public:
    explicit HostWindow (juce::AudioProcessorEditor& view)
        : DocumentWindow ("Aurivale (ARV)", juce::Colours::black, 0, true)
    {
        setUsingNativeTitleBar (true);
        setContentNonOwned (&view, true);
        setTopLeftPosition (40, 40);
        setVisible (true);
    }

    void closeButtonPressed() override {}
};

/** What the host sees of the input-gain parameter while the user drags its knob. */
class GestureLog final : public juce::AudioProcessorParameter::Listener
{
public:
    enum class Event
    {
        begin,
        value,
        end
    };

    // Called on the message thread for the view's edits and on the audio thread for the values the
    // module reports back from its processing, hence the lock (the host tool's own, not the module's).
    void parameterValueChanged (int, float) override { add (Event::value); }
    void parameterGestureChanged (int, bool starting) override { add (starting ? Event::begin : Event::end); }

    std::vector<Event> events() const
    {
        const std::scoped_lock lock (mutex);
        return log;
    }

    int count (Event e) const
    {
        const auto all = events();
        return (int) std::count (all.begin(), all.end(), e);
    }

private:
    void add (Event e)
    {
        const std::scoped_lock lock (mutex);
        log.push_back (e);
    }

    mutable std::mutex mutex;
    std::vector<Event> log;
};

/** The window's pixels as they are on screen. */
juce::Image capture (const X11Display& x11, juce::Component& view)
{
    const auto area = view.getScreenBounds();
    const auto pixels = x11.capture (area.getX(), area.getY(), area.getWidth(), area.getHeight());
    if (pixels.empty())
        return {};

    juce::Image image (juce::Image::RGB, area.getWidth(), area.getHeight(), false);
    juce::Image::BitmapData data (image, juce::Image::BitmapData::writeOnly);
    for (int y = 0; y < area.getHeight(); ++y)
        for (int x = 0; x < area.getWidth(); ++x)
            data.setPixelColour (x, y, juce::Colour (pixels[(size_t) y * (size_t) area.getWidth() + (size_t) x]));
    return image;
}

/** A point of the design surface in window pixels: the window scales the surface uniformly and centres it. */
juce::Point<int> toWindow (juce::Point<float> design, int width, int height)
{
    const auto s = juce::jmin ((float) width / (float) designWidth, (float) height / (float) designHeight);
    const auto dx = ((float) width - (float) designWidth * s) / 2.0f, dy = ((float) height - (float) designHeight * s) / 2.0f;
    return { (int) std::floor (dx + design.x * s), (int) std::floor (dy + design.y * s) };
}

bool near (juce::Colour a, juce::Colour b, int tolerance)
{
    return std::abs ((int) a.getRed() - (int) b.getRed()) <= tolerance && std::abs ((int) a.getGreen() - (int) b.getGreen()) <= tolerance &&
           std::abs ((int) a.getBlue() - (int) b.getBlue()) <= tolerance;
}

struct Probe
{
    const char* what;
    juce::Point<float> at; // design units
    juce::Colour colour;
};

// Points where only the window's own painting shows on the first page: above the title, in the gap
// between the left-hand panels and the room view, below the page area, and right of it. Scaled to
// 1040 x 715, the last two land inside the page area's panels if the module ignored the new size.
const Probe probes[] = {
    { "header band", { 760.0f, 8.0f }, headerColour },
    { "page area", { 539.0f, 400.0f }, pageColour },
    { "window body below the page area", { 620.0f, 845.0f }, bodyColour },
    { "window body right of the page area", { 1233.0f, 425.0f }, bodyColour },
};

bool probesMatch (const juce::Image& image)
{
    if (! image.isValid())
        return false;
    for (const auto& p : probes)
    {
        const auto at = toWindow (p.at, image.getWidth(), image.getHeight());
        if (! near (image.getPixelAt (at.x, at.y), p.colour, 3))
            return false;
    }
    return true;
}

void reportProbes (Findings& f, const juce::Image& image, const juce::String& size)
{
    if (! image.isValid())
    {
        f.expect (false, "window pixels could not be read at " + size);
        return;
    }
    for (const auto& p : probes)
    {
        const auto at = toWindow (p.at, image.getWidth(), image.getHeight());
        const auto got = image.getPixelAt (at.x, at.y);
        f.expect (near (got, p.colour, 3), juce::String (p.what) + " at " + size + " pixel " + at.toString() + ": got " +
                                               got.toDisplayString (false) + ", wanted " + p.colour.toDisplayString (false));
    }
}

/** Light pixels of the title text: the title sits in the header's left, light on the dark band. */
void reportTitleText (Findings& f, const juce::Image& image)
{
    const auto topLeft = toWindow ({ 20.0f, 13.0f }, image.getWidth(), image.getHeight());
    const auto bottomRight = toWindow ({ 320.0f, 47.0f }, image.getWidth(), image.getHeight());
    int light = 0, nearTitleColour = 0;
    for (int y = topLeft.y; y < bottomRight.y; ++y)
        for (int x = topLeft.x; x < bottomRight.x; ++x)
        {
            const auto c = image.getPixelAt (x, y);
            light += juce::jmin (c.getRed(), c.getGreen(), c.getBlue()) >= 0xc0 ? 1 : 0;
            nearTitleColour += near (c, titleTextColour, 12) ? 1 : 0;
        }
    std::cout << "Title text: " << light << " light pixels, " << nearTitleColour << " within 12 of "
              << titleTextColour.toDisplayString (false) << "\n";
    f.expect (light >= 100 && nearTitleColour >= 20, "light title text in the header: " + juce::String (light) + " light pixels, " +
                                                         juce::String (nearTitleColour) + " in the title colour");
}

/** Drags the input-gain knob down with the real pointer; the host must see one gesture around the edit. */
void dragInputGain (Findings& f, X11Display& x11, juce::AudioPluginInstance& plugin, juce::Component& view)
{
    auto* gain = parameterAt (plugin, P::inputGainDb);
    if (gain == nullptr)
    {
        f.expect (false, "input gain parameter present");
        return;
    }

    GestureLog log;
    gain->addListener (&log);
    const auto before = gain->getValue();

    // The knob's centre: the rotary area of the slider cell at (40, 335, 175, 69), above its 20-unit text box.
    const auto knob = view.getScreenPosition() + toWindow ({ 127.0f, 359.0f }, view.getWidth(), view.getHeight());
    x11.movePointerTo (knob.x, knob.y);
    x11.setLeftButton (true);
    const bool began = pumpUntil ([&] { return log.count (GestureLog::Event::begin) > 0; });

    // Dragging down turns the knob down; each step waits until the host has the new value.
    for (int step = 1; step <= 8 && began; ++step)
    {
        const auto previous = gain->getValue();
        x11.movePointerTo (knob.x, knob.y + 10 * step);
        pumpUntil ([&] { return gain->getValue() < previous; }, 10000);
    }
    x11.setLeftButton (false);
    const bool ended = pumpUntil ([&] { return log.count (GestureLog::Event::end) > 0; });
    gain->removeListener (&log);

    const auto after = gain->getValue();
    const auto events = log.events();
    const auto firstBegin = std::find (events.begin(), events.end(), GestureLog::Event::begin);
    const auto lastEnd = std::find (events.rbegin(), events.rend(), GestureLog::Event::end);
    const bool valueInside = firstBegin != events.end() && lastEnd != events.rend() &&
                             std::find (firstBegin, lastEnd.base(), GestureLog::Event::value) != lastEnd.base();

    std::cout << "Input gain drag: " << gain->getText (before, 32) << " -> " << gain->getText (after, 32) << " dB; "
              << log.count (GestureLog::Event::begin) << " gesture begin, " << log.count (GestureLog::Event::value) << " value changes, "
              << log.count (GestureLog::Event::end) << " gesture end\n";
    f.expect (began, "the host sees a gesture begin when the knob is pressed");
    f.expect (ended, "the host sees a gesture end when the knob is released");
    f.expect (after < before - 0.05f, "the drag turns the input gain down: " + juce::String (before) + " -> " + juce::String (after));
    f.expect (valueInside, "the host sees the value change between gesture begin and end");
    f.expect (log.count (GestureLog::Event::begin) == log.count (GestureLog::Event::end), "every gesture begin has its end");
}
} // namespace

int checkEditor (juce::AudioPluginInstance& plugin, const juce::File& screenshot)
{
    // Each line reaches the log at once, so a run that the test's timeout ends still shows how far it got.
    std::cout << std::unitbuf;
    Findings f;
    X11Display x11;
    if (! x11.isOpen())
    {
        std::cout << "FAIL: no display; run under xvfb-run -a -s \"-screen 0 1920x1200x24\"\n";
        return 1;
    }

    HostAudio audio (plugin);
    f.expect (pumpUntil ([&] { return audio.blocks() > 10; }), "the audio thread processes blocks");

    double slowestOpenMs = 0.0;
    int rounds = 0;
    for (int round = 1; round <= openCloseRounds; ++round)
    {
        rounds = round;
        const auto opened = Clock::now();
        const auto blocksAtOpen = audio.blocks();
        std::unique_ptr<juce::AudioProcessorEditor> view (plugin.createEditorIfNeeded());
        if (view == nullptr)
        {
            f.expect (false, "round " + juce::String (round) + ": the module gives a view");
            break;
        }

        auto window = std::make_unique<HostWindow> (*view);
        juce::Image shot;
        const bool painted = pumpUntil (
            [&]
            {
                shot = capture (x11, *view);
                return probesMatch (shot);
            });
        slowestOpenMs = juce::jmax (slowestOpenMs, std::chrono::duration<double, std::milli> (Clock::now() - opened).count());

        if (round == 1)
        {
            std::cout << "Window opens at " << view->getWidth() << " x " << view->getHeight() << "\n";
            f.expect (view->getWidth() == designWidth && view->getHeight() == designHeight,
                      "the window opens at 1240 x 852, got " + juce::String (view->getWidth()) + " x " + juce::String (view->getHeight()));
            reportProbes (f, shot, juce::String (view->getWidth()) + " x " + juce::String (view->getHeight()));
            if (shot.isValid())
                reportTitleText (f, shot);
            if (screenshot != juce::File() && shot.isValid())
            {
                screenshot.deleteFile();
                juce::FileOutputStream out (screenshot);
                juce::PNGImageFormat png;
                const bool written = out.openedOk() && png.writeImageToStream (shot, out);
                f.expect (written, "screenshot written to " + screenshot.getFullPathName());
                if (written)
                    std::cout << "Screenshot: " << screenshot.getFullPathName() << "\n";
            }
        }
        else
        {
            f.expect (painted, "round " + juce::String (round) + ": the window paints its header, page area and body");
        }
        std::cout << "Round " << round << ": " << (painted ? "painted" : "not painted") << " after "
                  << juce::roundToInt (std::chrono::duration<double, std::milli> (Clock::now() - opened).count()) << " ms" << std::endl;

        if (round == 2)
        {
            // A host shrinks the window to the smallest size the view allows.
            view->setSize (1040, 715);
            const bool resized = pumpUntil (
                [&]
                {
                    shot = capture (x11, *view);
                    return view->getWidth() == 1040 && view->getHeight() == 715 && probesMatch (shot);
                });
            std::cout << "Requested 1040 x 715, window is " << view->getWidth() << " x " << view->getHeight() << "\n";
            f.expect (view->getWidth() == 1040 && view->getHeight() == 715,
                      "a requested 1040 x 715 is kept, got " + juce::String (view->getWidth()) + " x " + juce::String (view->getHeight()));
            if (! resized)
                reportProbes (f, shot, "1040 x 715");
        }

        if (round == openCloseRounds)
        {
            if (x11.canSendInput())
                dragInputGain (f, x11, plugin, *view);
            else
                std::cout << "The display offers no XTest: the knob drag is left out\n";
        }

        // Audio keeps running while the window is open, whatever the window does.
        f.expect (pumpUntil ([&] { return audio.blocks() > blocksAtOpen + 5; }),
                  "round " + juce::String (round) + ": audio keeps running with the window open");

        window.reset();
        view.reset();
        f.expect (plugin.getActiveEditor() == nullptr, "round " + juce::String (round) + ": the host forgets the closed view");

        // A window that never shows the surface will not show it the next time either; waiting
        // out the limit ten times would only hide the finding behind the test's timeout.
        if (! painted)
            break;
    }

    const auto blocksAfterClose = audio.blocks();
    f.expect (pumpUntil ([&] { return audio.blocks() > blocksAfterClose + 5; }), "audio keeps running after the last close");
    audio.stop();

    std::cout << "Opened and closed " << rounds << " times; slowest open to first full paint " << juce::roundToInt (slowestOpenMs)
              << " ms; " << audio.blocks() << " audio blocks with automation, " << audio.nonFiniteBlocks() << " not finite; "
              << X11Display::errorCount() << " X errors\n";
    f.expect (audio.nonFiniteBlocks() == 0, "every processed block is finite");
    return f.failures;
}
