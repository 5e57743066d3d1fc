/*
 * Compares what a hosted instance of the module reports with the published identity: name, vendor,
 * version, category, MIDI, tail, programs, bus names and widths, then the parameter table entry by
 * entry. Each hosted parameter is matched by position against arv::parameterTable through its
 * hashed VST3 ID, name and label and, by kind, its step count, its choice texts, or the numbers
 * printed at the range ends and at the default. Last, one block of a tone is processed and the
 * stereo output checked for finite samples. Every check reports into one Findings, whose failure
 * count is returned.
 */
#include "HostChecks.h"

#include "CheckSupport.h"
#include "ParameterIds.h"

#include <cmath>
#include <iostream>

namespace
{
// The item names a host shows for the choice parameters (the engine's tables, which this tool does not link).
const juce::StringArray layouts { "2.0", "5.1", "7.1", "7.1.4", "9.1.4", "9.1.6" };
const juce::StringArray presets { "Nice Studio", "Wood Studio", "Concrete Room", "Heavy Polyester Treatment" };
const juce::StringArray materials { "Timber panel", "Timber floor", "Bare concrete", "35 cm polyester treatment (estimated)" };

// A kind of none gets an empty list, so a choice parameter left without choices fails the
// item-count check below (0 against end + 1).
const juce::StringArray& choicesFor (arv::ParameterChoices choices)
{
    static const juce::StringArray none;
    switch (choices)
    {
        case arv::ParameterChoices::speakerLayouts: return layouts;
        case arv::ParameterChoices::roomPresets: return presets;
        case arv::ParameterChoices::surfaceMaterials: return materials;
        case arv::ParameterChoices::none: break;
    }
    return none;
}

// The VST3 wrapper publishes each parameter under the 31-bit hash of its string ID.
juce::String vst3IdFor (const char* id) { return juce::String ((juce::uint32) juce::String (id).hashCode() & 0x7fffffffu); }

// Units, spaces and letters drop out before parsing, so "-12.5 dB" reads as -12.5.
float numberIn (const juce::String& text) { return text.retainCharacters ("0123456789.-").getFloatValue(); }
} // namespace

int checkHostView (juce::AudioPluginInstance& plugin, const juce::PluginDescription& description)
{
    arvhost::Findings c;

    c.expectEq (description.name, juce::String ("Aurivale (ARV)"), "plug-in name");
    c.expectEq (description.manufacturerName, juce::String ("PLR"), "vendor");
    c.expectEq (description.version, juce::String ("1.0.0"), "version");
    c.expect (description.category.contains ("Fx"), "category contains Fx: " + description.category);
    c.expect (! description.isInstrument, "not an instrument");
    c.expect (! plugin.acceptsMidi() && ! plugin.producesMidi(), "no MIDI");
    c.expectNear ((float) plugin.getTailLengthSeconds(), 3.0f, 1.0e-6f, "tail seconds");
    // JUCE's VST3 wrapper publishes a program list only for more than one program, so the one program shows as none.
    c.expect (plugin.getNumPrograms() <= 1, "at most one program: " + juce::String (plugin.getNumPrograms()));

    // Sixteen inputs and one output; each input is checked below to be mono and the output to be
    // stereo.
    c.expectEq (plugin.getBusCount (true), 16, "input bus count");
    c.expectEq (plugin.getBusCount (false), 1, "output bus count");
    for (int i = 0; i < plugin.getBusCount (true); ++i)
    {
        auto* bus = plugin.getBus (true, i);
        c.expectEq (bus->getName(), "Input " + juce::String (i + 1), "input bus name");
        // The last enabled layout gives the bus width even while the bus is disabled.
        c.expectEq (bus->getLastEnabledLayout().size(), 1, "channels of " + bus->getName());
    }
    if (auto* out = plugin.getBus (false, 0))
    {
        c.expectEq (out->getName(), juce::String ("Output"), "output bus name");
        c.expectEq (out->getCurrentLayout().size(), 2, "output channels");
    }

    const auto& params = plugin.getParameters();
    // The host must see the plug-in's parameter table as it is written.
    const auto& wanted = arv::parameterTable;
    // The wrapper appends its own "Bypass" after the plug-in's parameters.
    c.expect (params.size() == (int) wanted.size() || params.size() == (int) wanted.size() + 1,
              "parameter count " + juce::String (params.size()));

    // Bounded by both sizes so a short hosted list is never indexed past its end; the count
    // mismatch is already reported above.
    for (size_t i = 0; i < wanted.size() && (int) i < params.size(); ++i)
    {
        const auto& w = wanted[i];
        // A parameter of another type is reported once and skipped, since none of the checks below
        // apply to it.
        auto* p = dynamic_cast<juce::HostedAudioProcessorParameter*> (params[(int) i]);
        const juce::String tag = juce::String ("parameter ") + w.id;

        c.expect (p != nullptr, tag + " is hosted");
        if (p == nullptr)
            continue;

        c.expectEq (p->getParameterID(), vst3IdFor (w.id), tag + " id");
        c.expectEq (p->getName (128), juce::String (w.name), tag + " name");
        c.expectEq (p->getLabel(), juce::String (w.label), tag + " label");
        c.expect (p->isAutomatable(), tag + " automatable");

        const auto def = p->getDefaultValue();
        switch (w.kind)
        {
            case arv::ParameterKind::toggle:
                c.expectEq (p->getNumSteps(), 2, tag + " steps");
                c.expectNear (def, w.defaultValue, 1.0e-6f, tag + " default");
                break;

            case arv::ParameterKind::choice:
            {
                const auto& choices = choicesFor (w.choices);
                // Choice ranges run over item indices 0..end, so the list must hold end + 1 items,
                // e.g. six layouts for an end of 5.
                c.expectEq (choices.size(), (int) w.end + 1, tag + " item count");
                c.expectEq (p->getNumSteps(), choices.size(), tag + " steps");
                // Item k sits at normalised k / (n - 1): with six layouts, k = 2 is 0.4 and must
                // read "7.1".
                for (int k = 0; k < choices.size(); ++k)
                    c.expectEq (p->getText ((float) k / (float) (choices.size() - 1), 256), choices[k], tag + " choice");
                // The table's default for a choice is an item index, so it picks the expected
                // text.
                c.expectEq (p->getText (def, 256), choices[(int) w.defaultValue], tag + " default");
                break;
            }

            case arv::ParameterKind::real:
            {
                // A tolerance of 0.1% of the span, never below 0.001: a range of -60..12 allows
                // 0.072.
                const auto tolerance = 1.0e-3f * std::max (1.0f, std::abs (w.end - w.start));
                c.expectNear (numberIn (p->getText (0.0f, 256)), w.start, tolerance, tag + " start");
                c.expectNear (numberIn (p->getText (1.0f, 256)), w.end, tolerance, tag + " end");
                c.expectNear (numberIn (p->getText (def, 256)), w.defaultValue, tolerance, tag + " default");
                break;
            }
        }
    }

    // One 512-sample block at 48 kHz must process and leave finite samples.
    plugin.setRateAndBufferSizeDetails (48000.0, 512);
    plugin.prepareToPlay (48000.0, 512);
    // One buffer carries both inputs and outputs, so it is as wide as the larger of the two.
    juce::AudioBuffer<float> buffer (juce::jmax (plugin.getTotalNumInputChannels(), plugin.getTotalNumOutputChannels()), 512);
    // Each channel gets its own frequency, 0.05 × (ch + 1) radians per sample, at amplitude 0.25.
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        for (int n = 0; n < buffer.getNumSamples(); ++n)
            buffer.setSample (ch, n, 0.25f * std::sin (0.05f * (float) n * (float) (ch + 1)));
    juce::MidiBuffer midi;
    plugin.processBlock (buffer, midi);
    plugin.releaseResources();

    bool finite = true;
    // Only the first two channels are read: the stereo output.
    for (int ch = 0; ch < 2; ++ch)
        for (int n = 0; n < buffer.getNumSamples(); ++n)
            finite = finite && std::isfinite (buffer.getSample (ch, n));
    c.expect (finite, "processed block is finite");

    return c.failures;
}
