/*
 * Tests the value box that ArvLookAndFeel gives a slider's text box, an ArvSliderValueLabel.
 * AttachedSlider builds a processor with one gain parameter (range -10 to 10, default 3), a rotary
 * slider with a text box and an attachment, then finds the box among the slider's children.
 * enterText feeds text either through setText or through the editor. Non-finite text must leave
 * both slider and parameter at 3, whether parsed by the attachment or by a slider's own parser.
 */
#include "ui/ArvLookAndFeel.h"
#include "ui/ArvSliderValueLabel.h"
#include "ui/ArvStyleProperties.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <cmath>

namespace
{
/** The least processor that can own a parameter tree, so a slider can be attached as in the window. */
class OneParameterProcessor : public juce::AudioProcessor
{
public:
    // The tree holds one float parameter with ID "gain", range -10 to 10 and default 3; the undo
    // manager is null.
    OneParameterProcessor()
        : state (*this, nullptr, "state",
                 { std::make_unique<juce::AudioParameterFloat> (juce::ParameterID ("gain", 1), "Gain",
                                                                juce::NormalisableRange<float> (-10.0f, 10.0f), 3.0f) })
    {
    }

    const juce::String getName() const override { return "test"; }
    void prepareToPlay (double, int) override {}
    void releaseResources() override {}
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}

    juce::AudioProcessorValueTreeState state;
};

// Members are destroyed in reverse order, so laf and processor outlive the slider; the destructor
// also drops the attachment first and detaches the look and feel before any member goes.
struct AttachedSlider
{
    AttachedSlider()
    {
        slider.setSliderStyle (juce::Slider::RotaryHorizontalVerticalDrag);
        slider.setTextBoxStyle (juce::Slider::TextBoxBelow, false, 72, 20);
        slider.setBounds (0, 0, 100, 120);
        slider.setLookAndFeel (&laf);
        // Created last, after the text box exists; the attachment sets the slider to the
        // parameter's value of 3 and gives it the parameter's text parsing, which reads "nan" as
        // NaN.
        attachment = std::make_unique<juce::AudioProcessorValueTreeState::SliderAttachment> (processor.state, "gain", slider);
    }

    ~AttachedSlider()
    {
        attachment.reset();
        slider.setLookAndFeel (nullptr);
    }

    // Returns the first child that is an ArvSliderValueLabel, or nullptr if the look and feel made
    // none.
    arv::ArvSliderValueLabel* valueBox()
    {
        for (auto* child : slider.getChildren())
            if (auto* label = dynamic_cast<arv::ArvSliderValueLabel*> (child))
                return label;
        return nullptr;
    }

    // getRawParameterValue holds the value in the parameter's own range, so it compares directly
    // with the expected slider values.
    float parameterValue() { return processor.state.getRawParameterValue ("gain")->load(); }

    arv::ArvLookAndFeel laf;
    OneParameterProcessor processor;
    juce::Slider slider;
    std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment> attachment;
};

struct TextCase
{
    const char* text;
    // 3 also stands for refused text, since the value must stay where it was.
    double expected; // the slider's value afterwards; 3 is the value before
};

// The attachment's parser clamps infinities into the range, so only NaN is left to refuse there.
const TextCase attachedCases[] = {
    { "nan", 3.0 },    { "NaN", 3.0 }, { "-nan", 3.0 }, { "inf", 10.0 }, { "-inf", -10.0 },
    { "1e999", 10.0 }, { "7.5", 7.5 }, { "-2", -2.0 },  { "abc", 0.0 },  { "1e9", 10.0 },
};

// A slider whose own parser passes infinities through must refuse them too.
const TextCase rawParserCases[] = {
    { "nan", 3.0 }, { "inf", 3.0 }, { "-inf", 3.0 }, { "1e999", 3.0 }, { "7.5", 7.5 }, { "-2", -2.0 },
};

// typed = false sets the text as a program would, notifying synchronously; typed = true opens the
// editor, puts the text in and closes it with hideEditor (false), which keeps the edit. ASSERT_NE
// only leaves this function on failure, so the caller goes on.
void enterText (arv::ArvSliderValueLabel& box, const juce::String& text, bool typed)
{
    if (! typed)
    {
        box.setText (text, juce::sendNotificationSync);
        return;
    }

    box.showEditor();
    auto* editor = box.getCurrentTextEditor();
    ASSERT_NE (editor, nullptr);
    editor->setText (text, false);
    box.hideEditor (false);
}
} // namespace

TEST (ArvSliderValueLabel, ValueBoxIsTheGuardedLabelWithItsStyle)
{
    AttachedSlider s;
    auto* box = s.valueBox();
    ASSERT_NE (box, nullptr);
    // The sliderValue property marks the box; its text colour 0xfff1f1f3 is palette entry 1.
    EXPECT_TRUE ((bool) box->getProperties()[arv::styleProperty::sliderValue]);
    EXPECT_FLOAT_EQ (box->getFont().getHeight(), 9.0f);
    EXPECT_FALSE (box->isOpaque());
    EXPECT_EQ (box->findColour (juce::Label::backgroundColourId).getAlpha(), 0);
    EXPECT_EQ (box->findColour (juce::Label::textColourId).getARGB(), 0xfff1f1f3u);
}

// The attachment's parser reads "nan" as NaN: the fixture reproduces the message-thread hang
// unless the value box refuses it.
TEST (ArvSliderValueLabel, NonFiniteTextKeepsTheValueWhetherSetOrTyped)
{
    {
        AttachedSlider s;
        // Confirms the premise: without the box's guard, "nan" would reach the slider as NaN.
        ASSERT_TRUE (std::isnan (s.slider.getValueFromText ("nan")));
    }

    // Each case runs set and typed, each with a fresh AttachedSlider so the value starts at 3;
    // "abc" gives 0, which lies in range and is taken.
    for (const bool typed : { false, true })
        for (const auto& c : attachedCases)
        {
            SCOPED_TRACE (testing::Message() << c.text << (typed ? " typed" : " set"));
            AttachedSlider s;
            auto* box = s.valueBox();
            ASSERT_NE (box, nullptr);
            ASSERT_DOUBLE_EQ (s.slider.getValue(), 3.0);

            enterText (*box, c.text, typed);

            EXPECT_NEAR (s.slider.getValue(), c.expected, 1.0e-4);
            EXPECT_NEAR (s.parameterValue(), c.expected, 1.0e-4);
            // Whatever text the box shows afterwards must parse to a finite number.
            EXPECT_TRUE (std::isfinite (s.slider.getValueFromText (box->getText())));
        }
}

TEST (ArvSliderValueLabel, RefusesInfinitiesFromASlidersOwnParser)
{
    arv::ArvLookAndFeel laf;

    for (const auto& c : rawParserCases)
    {
        SCOPED_TRACE (c.text);
        juce::Slider slider;
        slider.setRange (-10.0, 10.0);
        slider.setValue (3.0, juce::dontSendNotification);
        // getDoubleValue applies no clamp, so "inf" and "1e999" arrive as infinities and only the
        // box can refuse them.
        slider.valueFromTextFunction = [] (const juce::String& text) { return text.getDoubleValue(); };
        slider.setTextBoxStyle (juce::Slider::TextBoxBelow, false, 72, 20);
        slider.setLookAndFeel (&laf);

        arv::ArvSliderValueLabel* box = nullptr;
        for (auto* child : slider.getChildren())
            if (auto* label = dynamic_cast<arv::ArvSliderValueLabel*> (child))
                box = label;
        ASSERT_NE (box, nullptr);

        enterText (*box, c.text, true);
        EXPECT_NEAR (slider.getValue(), c.expected, 1.0e-9);
        // Detached each pass, because the slider is destroyed at the end of the iteration while
        // laf lives on.
        slider.setLookAndFeel (nullptr);
    }
}
