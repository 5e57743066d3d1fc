#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

// JUCE objects that post messages or use timers need the message manager alive for the whole run.
int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    return RUN_ALL_TESTS();
}
