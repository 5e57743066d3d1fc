// Routing commands of the processor: which host input feeds which virtual speaker.

#include "AurivaleAudioProcessor.h"

int AurivaleAudioProcessor::getSpeakerInputChannel (int speaker) const
{
    const juce::ScopedLock geometryLock (geometry->lock);
    // Returns -1 for a speaker the matrix does not hold. Otherwise the lowest-numbered active
    // input wins.
    if (speaker < 0 || speaker >= routingMatrix.getSpeakerCount())
        return -1;
    for (int input = 0; input < routingMatrix.getInputCount(); ++input)
        if (routingMatrix.getRoute (input, speaker).active)
            return input;
    // When no route is active, the answer falls back to the input channel stored on the speaker,
    // or -1 past the layout's end.
    return speaker < (int) selectedLayout.layout.speakers.size() ? selectedLayout.layout.speakers[(size_t) speaker].inputChannel : -1;
}

void AurivaleAudioProcessor::setSpeakerInputChannel (int speaker, int input)
{
    const juce::ScopedLock geometryLock (geometry->lock);
    const auto inputs = routingMatrix.getInputCount();
    if (speaker < 0 || speaker >= (int) selectedLayout.layout.speakers.size() || inputs <= 0)
        return;

    // The input is clamped to the inputs the matrix has. For example, 9 with 4 inputs becomes 3.
    input = juce::jlimit (0, inputs - 1, input);
    // Only speakers below maxChannels get a matrix route. Every input's route to the speaker is
    // cleared first, leaving exactly one active route. Speakers beyond that only record the
    // channel.
    if (speaker < maxChannels)
    {
        for (int i = 0; i < arv::RoutingMatrix::maxInputs; ++i)
            routingMatrix.setRoute (i, speaker, {});
        arv::RouteInfo route;
        route.active = true;
        routingMatrix.setRoute (input, speaker, route);
    }

    selectedLayout.layout.speakers[(size_t) speaker].inputChannel = input;
    pushSpeakerAlignmentDelays();
    notifySpeakersChanged();
}

void AurivaleAudioProcessor::resetRouting()
{
    const juce::ScopedLock geometryLock (geometry->lock);
    // resetRouting and autoMapRouting differ only in the last argument to applyDefaultRouting.
    routingMatrix.applyDefaultRouting (getTotalNumInputChannels(), (int) selectedLayout.layout.speakers.size(), true);
}

void AurivaleAudioProcessor::autoMapRouting()
{
    const juce::ScopedLock geometryLock (geometry->lock);
    routingMatrix.applyDefaultRouting (getTotalNumInputChannels(), (int) selectedLayout.layout.speakers.size(), false);
}

void AurivaleAudioProcessor::clearRouting() { routingMatrix.clearRoutes(); }
