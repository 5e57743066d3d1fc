// The window a host gets from the processor: the product's own editor, not a parameter list.

#include "AurivaleAudioProcessor.h"
#include "AurivaleAudioProcessorEditor.h"

#include <gtest/gtest.h>

TEST (ProcessorCreatesWindow, HostGetsTheProductWindowAfreshEachTime)
{
    AurivaleAudioProcessor processor;
    processor.setCameraListForTesting ([] { return std::vector<arv::CameraDeviceInfo> {}; });

    // The host owns what createEditorIfNeeded returns and deletes it when its window closes.
    std::unique_ptr<juce::AudioProcessorEditor> first (processor.createEditorIfNeeded());
    auto* window = dynamic_cast<AurivaleAudioProcessorEditor*> (first.get());
    ASSERT_NE (window, nullptr);
    EXPECT_EQ (processor.getActiveEditor(), first.get());
    EXPECT_EQ (window->getWidth(), 1240);
    EXPECT_EQ (window->getHeight(), 852);
    EXPECT_TRUE (window->isResizable());

    window->setPage (routingPage);
    first.reset();
    EXPECT_EQ (processor.getActiveEditor(), nullptr);

    // A reopened window starts on the first page: the page is not part of the processor's state.
    std::unique_ptr<juce::AudioProcessorEditor> second (processor.createEditorIfNeeded());
    auto* reopened = dynamic_cast<AurivaleAudioProcessorEditor*> (second.get());
    ASSERT_NE (reopened, nullptr);
    EXPECT_EQ (reopened->getPage(), mainPage);
}
