// The window's layout: the scaled design surface, the header, one function per page, and which
// controls each page shows. Every rectangle is in design units on the 1240 x 852 surface.

#include "AurivaleAudioProcessorEditor.h"

#include "ui/EditorLayout.h"

namespace layout = arv::editorLayout;

namespace
{
// Each page owns one bit, so a component's set of pages is an int mask and a component shown on
// several pages ORs their bits, as in onMain | onVirtualRoom.
constexpr int pageBit (int page) { return 1 << page; }
constexpr int onMain = pageBit (mainPage);
constexpr int onRouting = pageBit (routingPage);
constexpr int onVirtualRoom = pageBit (virtualRoomPage);
constexpr int onTracking = pageBit (trackingPage);
} // namespace

// Flattens the table into pageMembership as (component, page mask) pairs. The list is cleared
// first, so calling this again does not add duplicates. Components missing from the table, such as
// the header labels and the tabs, are never hidden or shown by page changes.
void AurivaleAudioProcessorEditor::buildPageMembership()
{
    using Components = std::vector<juce::Component*>;
    // clang-format off
    const std::pair<Components, int> table[] = {
        { { &hostBusLabel, &hrtfStatusLabel, &hrtfFileButton },                                                  onMain },
        { { &inputGainCaption, &inputGainSlider, &outputGainCaption, &outputGainSlider, &inputMeter, &outputMeter }, onMain },
        { { &speakerLayoutCaption, &speakerLayoutBox, &recenterButton, &resetSpeakersButton, &trackingToggle },    onMain },
        { { &earlyReflectionsCaption, &earlyReflectionsSlider, &ambientCaption, &ambientSlider, &mixCaption, &mixSlider,
            &roomInfluenceCaption, &roomInfluenceSlider, &reverbCaption, &reverbSlider, &lowCutCaption, &lowCutSlider,
            &highCutCaption, &highCutSlider, &distanceCaption, &distanceSlider, &directionalReverbCaption,
            &directionalReverbSlider },                                                                          onMain },
        { { &roomPresetCaption, &roomPresetBox },                                                                onMain | onVirtualRoom },
        { { &speakerInfo, &alignLevelsButton, &roomSizeAxisLabels[0], &roomSizeAxisLabels[1], &roomSizeAxisLabels[2],
            &roomSizeEditors[0], &roomSizeEditors[1], &roomSizeEditors[2], &layoutDistanceSlider },              onMain | onVirtualRoom },
        { { &topView },                                                                                          onMain | onVirtualRoom | onTracking },
        { { &routingHintLabel, &autoMapButton, &clearRoutingButton, &resetRoutingButton, &routingViewport },     onRouting },
        { { &roomResponseGraph, &roomModesCaption, &roomModesSlider, &modeMaxFreqCaption, &modeMaxFreqSlider,
            &modalDampingCaption, &modalDampingSlider },                                                         onVirtualRoom },
        { { &customMaterialsToggle, &surfaceLabels[0], &surfaceLabels[1], &surfaceLabels[2], &surfaceLabels[3],
            &surfaceLabels[4], &surfaceLabels[5], &surfaceMaterialBoxes[0], &surfaceMaterialBoxes[1],
            &surfaceMaterialBoxes[2], &surfaceMaterialBoxes[3], &surfaceMaterialBoxes[4], &surfaceMaterialBoxes[5],
            &roomStatusLabel },                                                                                  onVirtualRoom },
        { { &trackingPageToggle, &cameraBox, &trackingRecenterButton, &diagnosticsLabel, &cameraPreview },       onTracking },
    };
    // clang-format on
    pageMembership.clear();
    for (const auto& [components, pages] : table)
        for (auto* c : components)
            pageMembership.emplace_back (c, pages);
}

// Hides every listed component first, then shows those whose mask holds the current page, so a
// component that appears in more than one entry ends up visible if any of its entries names the
// page.
void AurivaleAudioProcessorEditor::updatePageVisibility()
{
    for (auto& [component, pages] : pageMembership)
        component->setVisible (false);
    for (auto& [component, pages] : pageMembership)
        if ((pages & pageBit (currentPage)) != 0)
            component->setVisible (true);
}

void AurivaleAudioProcessorEditor::setPage (int page)
{
    // An out-of-range page is ignored and currentPage keeps its value; this relies on the pages
    // being numbered contiguously from mainPage to trackingPage.
    if (page < mainPage || page > trackingPage)
        return;

    currentPage = page;
    // Room changes made while another page was shown were not drawn, so the graph is marked dirty
    // and the refresh at the end of this method rebuilds it.
    if (page == virtualRoomPage)
        roomModeGraphDirty = true;

    for (int i = 0; i < (int) pageTabs.size(); ++i)
    {
        // Set without notification, so updating a tab's state does not fire its click handler and
        // call setPage again.
        pageTabs[(size_t) i].setToggleState (i == page, juce::dontSendNotification);
        pageTabs[(size_t) i].repaint();
    }

    // Speakers can be dragged only on the main and virtual room pages, and the speaker right-click
    // menu is offered only on the main page. The cursor is updated now because the pointer may
    // already rest over the view.
    topView.setEditable (page == mainPage || page == virtualRoomPage);
    topView.updateMouseCursor();
    topView.setSpeakerMenuEnabled (page == mainPage);

    // Visibility is set before resized(), which places only the current page's controls; hidden
    // controls keep their old bounds.
    updatePageVisibility();
    resized();
    repaint();

    if (page == virtualRoomPage)
        refreshRoomModeGraph (false);
}

//==============================================================================
void AurivaleAudioProcessorEditor::resized()
{
    // The transform is cleared so the bounds are taken in plain design units, then the scaling
    // transform is applied again.
    contentComponent.setTransform ({});
    contentComponent.setBounds (0, 0, layout::designWidth, layout::designHeight);

    // A host may size the window 0 x 0 (minimised, or while docking); the surface then keeps the
    // last transform that had an area instead of collapsing to a singular one.
    if (auto transform = layout::contentTransformFor ((float) getWidth(), (float) getHeight()))
        contentTransform = *transform;
    contentComponent.setTransform (contentTransform);

    // addSectionPanel and layoutControlCell rebuild these lists on every layout, so clearing them
    // drops the previous page's panels and cards. The reserve is only a capacity hint, and
    // push_back grows past it.
    controlCards.clear();
    controlCards.reserve (10);
    sectionPanels.clear();
    sectionPanels.reserve (6);

    layoutHeader();

    switch (currentPage)
    {
        case mainPage: layoutMainPage(); break;
        case routingPage: layoutRoutingPage(); break;
        case virtualRoomPage: layoutVirtualRoomPage(); break;
        case trackingPage: layoutTrackingPage(); break;
        // An unknown page gets only the header.
        default: break;
    }
}

void AurivaleAudioProcessorEditor::layoutHeader()
{
    presetNameLabel.setBounds (910, 82, 202, 39);
    savePresetButton.setBounds (1122, 79, 42, 42);
    loadPresetButton.setBounds (1176, 79, 42, 42);
    titleLabel.setBounds (20, 13, 1200, 34);
    makerLabel.setBounds (20, 52, 1200, 16);

    // Tabs run left from x 20, each up to 156 wide, and the running remainder keeps the row within
    // 1200. With four tabs the row ends at x 644; a seventh tab would end at 1112, an eighth would
    // get only 108, and any tab after that would get 0.
    int x = 20, remaining = 1200;
    for (auto& tab : pageTabs)
    {
        const auto w = juce::jmin (remaining, 156);
        tab.setBounds (x, 84, w, 45);
        x += w;
        remaining -= w;
    }
}

void AurivaleAudioProcessorEditor::layoutMainPage()
{
    addSectionPanel ({ 20, 147, 510, 124 }, "SCENE", 0xffffa24a);
    addSectionPanel ({ 20, 283, 510, 134 }, "I/O", 0xffff7379);
    addSectionPanel ({ 20, 429, 510, 134 }, "SPATIAL FIELD", 0xff45c8ee);
    addSectionPanel ({ 20, 575, 510, 156 }, "REVERB SHAPING", 0xffa57aff);
    addSectionPanel ({ 548, 588, 672, 68 }, layout::roomSizeTitle, 0xffffa24a);
    addSectionPanel ({ 548, 656, 672, 52 }, "LAYOUT DISTANCE", 0xff45c8ee);

    speakerLayoutCaption.setBounds (30, 173, 239, 18);
    speakerLayoutBox.setBounds (30, 196, 239, 26);
    roomPresetCaption.setBounds (281, 173, 239, 18);
    roomPresetBox.setBounds (281, 196, 239, 26);
    recenterButton.setBounds (30, 229, 158, 28);
    resetSpeakersButton.setBounds (196, 229, 158, 28);
    trackingToggle.setBounds (362, 229, 158, 28);

    // Each meter fills the space just right of its gain cell: input 30 to 225 then meter 227 to
    // 273, output 275 to 470 then meter 472 to 518.
    layoutControlCell ({ 30, 309, 195, 100 }, inputGainCaption, inputGainSlider);
    inputMeter.setBounds (227, 310, 46, 98);
    layoutControlCell ({ 275, 309, 195, 100 }, outputGainCaption, outputGainSlider);
    outputMeter.setBounds (472, 310, 46, 98);

    const std::pair<juce::Label*, juce::Slider*> spatial[] = { { &ambientCaption, &ambientSlider },
                                                               { &distanceCaption, &distanceSlider },
                                                               { &roomInfluenceCaption, &roomInfluenceSlider },
                                                               { &mixCaption, &mixSlider } };
    // The array order sets the left-to-right order. Cells step 117 with width 116, giving x 42,
    // 159, 276 and 393, and the last ends at 509.
    for (int k = 0; k < 4; ++k)
        layoutControlCell ({ 42 + 117 * k, 455, 116, 100 }, *spatial[k].first, *spatial[k].second);

    const std::pair<juce::Label*, juce::Slider*> reverb[] = { { &lowCutCaption, &lowCutSlider },
                                                              { &highCutCaption, &highCutSlider },
                                                              { &directionalReverbCaption, &directionalReverbSlider },
                                                              { &earlyReflectionsCaption, &earlyReflectionsSlider },
                                                              { &reverbCaption, &reverbSlider } };
    // Five cells step 98 with width 97, from x 31 to 520.
    for (int k = 0; k < 5; ++k)
        layoutControlCell ({ 31 + 98 * k, 601, 97, 122 }, *reverb[k].first, *reverb[k].second);

    hrtfFileButton.setBounds (20, 741, 126, 36);
    hrtfStatusLabel.setBounds (154, 741, 376, 36);
    hostBusLabel.setBounds (20, 777, 510, 55);

    // Dimension boxes step 175: editors span 582 to 721, 757 to 896 and 932 to 1071, which leaves
    // room for the align button at 1084.
    for (int i = 0; i < 3; ++i)
    {
        roomSizeAxisLabels[(size_t) i].setBounds (558 + 175 * i, 614, 24, 34);
        roomSizeEditors[(size_t) i].setBounds (582 + 175 * i, 614, 139, 24);
    }
    alignLevelsButton.setBounds (1084, 614, 126, 24);
    layoutDistanceSlider.setBounds (558, 682, 652, 18);
    topView.setBounds (548, 147, 672, 441);
    speakerInfo.setBounds (548, 714, 672, 118);
}

void AurivaleAudioProcessorEditor::layoutRoutingPage()
{
    // The grid's size is updated before the viewport is placed, since a routing change such as a
    // preset load can change how much content the viewport scrolls.
    routingGrid.updateSize();
    routingHintLabel.setBounds (20, 147, 930, 32);
    autoMapButton.setBounds (950, 147, 86, 32);
    clearRoutingButton.setBounds (1040, 147, 80, 32);
    resetRoutingButton.setBounds (1124, 147, 86, 32);
    routingViewport.setBounds (20, 185, 1200, 647);
}

void AurivaleAudioProcessorEditor::layoutVirtualRoomPage()
{
    addSectionPanel ({ 20, 353, 500, 178 }, "ROOM MODES", 0xff45c8ee);
    addSectionPanel ({ 534, 353, 260, 479 }, "SURFACE MATERIALS", 0xffffa24a);
    addSectionPanel ({ 20, 544, 500, 64 }, layout::roomSizeTitle, 0xffffa24a);
    addSectionPanel ({ 20, 621, 500, 48 }, "LAYOUT DISTANCE", 0xff45c8ee);

    roomResponseGraph.setBounds (20, 147, 1200, 196);
    // Here the caption sits beside the box, left-aligned, rather than above it as a centred cell
    // caption.
    roomPresetCaption.setJustificationType (juce::Justification::centredLeft);
    roomPresetCaption.setBounds (30, 379, 86, 28);
    roomPresetBox.setBounds (116, 379, 178, 28);
    // Three cells share 480 units, none wider than 132.
    layoutControlRow ({ 30, 415, 480, 108 },
                      { { &roomModesCaption, &roomModesSlider },
                        { &modeMaxFreqCaption, &modeMaxFreqSlider },
                        { &modalDampingCaption, &modalDampingSlider } },
                      132);

    customMaterialsToggle.setBounds (544, 379, 240, 24);
    // Surface rows share a fixed allowance below the switch; the status line takes what is left.
    int y = 410, left = 414;
    // Six rows of 30 use 180 of the 414 allowance and end at y 590, leaving 234. The status line
    // then starts 8 lower at 598 and is 38 high. The allowance never goes below zero, so a smaller
    // one shrinks the rows instead.
    for (size_t i = 0; i < surfaceLabels.size(); ++i)
    {
        const auto row = juce::jmin (left, 30);
        surfaceLabels[i].setBounds (544, y, 104, row);
        surfaceMaterialBoxes[i].setBounds (648, y, 136, juce::jmin (row, 23));
        y += row;
        left -= row;
    }
    // Both the gap and the status height are clamped to what is left, so the status line stays
    // inside the allowance.
    const auto gap = juce::jmin (left, 8);
    roomStatusLabel.setBounds (544, y + gap, 240, juce::jmin (left - gap, 38));

    alignLevelsButton.setBounds (418, 570, 92, 22);
    for (int i = 0; i < 3; ++i)
    {
        // Here the dimension boxes step 129: editors span 50 to 151, 179 to 280 and 308 to 409,
        // clear of the align button at 418.
        roomSizeAxisLabels[(size_t) i].setBounds (30 + 129 * i, 570, 20, 30);
        roomSizeEditors[(size_t) i].setBounds (50 + 129 * i, 570, 101, 22);
    }
    layoutDistanceSlider.setBounds (30, 647, 480, 14);
    speakerInfo.setBounds (20, 687, 500, 145);
    topView.setBounds (808, 353, 412, 479);
}

void AurivaleAudioProcessorEditor::layoutTrackingPage()
{
    juce::Rectangle<int> area (20, 147, 1200, 685);
    // The 696-wide preview and a 16-unit gap leave a 488-wide column at x 732. The top row gives
    // the toggle 105 and the recenter button 90, with two 6-unit gaps, so the camera box gets 281.
    // Each cut is clamped to the width left, so a narrower area shrinks the later pieces.
    cameraPreview.setBounds (area.removeFromLeft (juce::jmin (696, area.getWidth())));
    area.removeFromLeft (juce::jmin (area.getWidth(), 16));

    auto row = area.removeFromTop (28);
    trackingPageToggle.setBounds (row.removeFromLeft (juce::jmin (row.getWidth(), 105)));
    row.removeFromLeft (juce::jmin (row.getWidth(), 6));
    trackingRecenterButton.setBounds (row.removeFromRight (juce::jmin (row.getWidth(), 90)));
    row.removeFromRight (juce::jmin (row.getWidth(), 6));
    cameraBox.setBounds (row);

    // These use fixed y values: diagnostics start 8 below the 28-high top row, and the top view
    // runs from 309 down to the surface's content bottom at 832.
    diagnosticsLabel.setBounds (area.getX(), 183, area.getWidth(), 118);
    topView.setBounds (area.getX(), 309, area.getWidth(), 523);
}

//==============================================================================
void AurivaleAudioProcessorEditor::addSectionPanel (juce::Rectangle<int> area, const juce::String& title, juce::uint32 argb)
{
    // Only recorded here; the stored area, title and colour are drawn from sectionPanels. The
    // colour is taken as 0xAARRGGBB.
    sectionPanels.push_back ({ area.toFloat(), title, juce::Colour (argb) });
}

void AurivaleAudioProcessorEditor::layoutControlCell (juce::Rectangle<int> cell, juce::Label& caption, juce::Component& control)
{
    // Every placed cell is recorded as a card. The caption is re-centred only when it differs,
    // which also undoes the left alignment set on the virtual room page.
    controlCards.push_back (cell.toFloat());
    if (caption.getJustificationType() != juce::Justification::centred)
        caption.setJustificationType (juce::Justification::centred);

    // cellParts splits the cell into a caption rectangle and a control rectangle.
    const auto parts = layout::cellParts (cell);
    caption.setBounds (parts.caption);
    control.setBounds (parts.control);
}

void AurivaleAudioProcessorEditor::layoutControlRow (juce::Rectangle<int> area,
                                                     const std::vector<std::pair<juce::Label*, juce::Component*>>& pairs, int maxCellWidth)
{
    // rowCells gives up to maxCellWidth per cell inside the area; each cell is matched to pairs by
    // index, so it must not return more cells than there are pairs.
    const auto cells = layout::rowCells (area, (int) pairs.size(), maxCellWidth);
    for (size_t k = 0; k < cells.size(); ++k)
        layoutControlCell (cells[k], *pairs[k].first, *pairs[k].second);
}
