/*
 * Sends the MIDI bytes of track events, resets and the seek code, and keeps the state they share.
 * lastSentStatus lets a repeated status byte be left out, so code here that sends a status also
 * updates it. soundedChannels collects the channels sent a note-on, for silenceSoundedChannels to
 * read; a reset clears it.
 */
#include "sequencer/event_output.h"

#include "common/common.h"
#include "machine/machine.h"
#include "sequencer/track_reader.h"
#include "textui/text_panels.h"
#include "visual/note_list.h"

namespace sequencer {

using common::TrackState;

uint8_t lastSentStatus = 0;

namespace {

uint16_t soundedChannels = 0;  // bit n: channel n has sounded a note

constexpr uint8_t kGmSystemOn[] = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
constexpr uint8_t kGsReset[] = {0xF0, 0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7};

void outputSystemExclusive(TrackState& track) {
  const auto length = static_cast<uint16_t>(readVarLen(track));
  machine::sendMidiByte(track.status);
  // Channel statuses lie below F0h, so the next channel message differs from this one and sends
  // its status again.
  lastSentStatus = track.status;
  for (uint16_t left = length; left != 0; --left) machine::sendMidiByte(fetchByte(track));
}

}  // namespace

void outputEvent(TrackState& track) {
  const EventKind event = takeEventStatus(track);
  if (event == EventKind::SystemExclusive) {
    outputSystemExclusive(track);
    return;
  }
  if (event != EventKind::Channel) reportTrackError(track, "Illegal event");
  const uint8_t status = track.status;
  const int channel = status & 0x0F;
  const int kind = status >> 4;
  common::ChannelState& state = common::channels[channel];
  const int dataBytes = channelDataBytes(status);
  if (kind == 0x9 && state.program == 0xFF) textui::showChannelProgram(channel, 0);
  // The program number is only looked at here and put back, for the code below to send or skip.
  if (kind == 0xC) {
    textui::showChannelProgram(channel, fetchByte(track) & 0x7F);
    unreadByte(track);
  }

  if (state.enabled == 0) {
    // A muted channel's data bytes must still be read, or they would be taken for the next delta
    // time. lastSentStatus stays, as nothing was sent.
    for (int i = 0; i < dataBytes; ++i) fetchByte(track);
    return;
  }
  if (status != lastSentStatus) {
    machine::sendMidiByte(status);
    lastSentStatus = status;
  }
  const uint8_t first = fetchByte(track);
  machine::sendMidiByte(first);
  uint8_t second = 0;
  if (dataBytes == 2) {
    second = fetchByte(track);
    machine::sendMidiByte(second);
  }
  // Malformed data bytes of 80h and more are sent as read but recorded as 7 bits.
  const uint8_t low = first & 0x7F;
  const uint8_t high = second & 0x7F;
  switch (kind) {
    case 0x8:
      visual::noteOff(channel, low);
      break;
    case 0x9:
      // In MIDI a note-on with velocity 0 is a note-off.
      if (high == 0) {
        visual::noteOff(channel, low);
      } else {
        visual::noteOn(channel, low, high);
        soundedChannels |= static_cast<uint16_t>(1u << channel);
      }
      break;
    default:
      break;
  }
  recordChannelState(state, status, low, high);
}

void sendResetMessages() {
  for (uint8_t byte : kGmSystemOn) machine::sendMidiByte(byte);
  for (uint8_t byte : kGsReset) machine::sendMidiByte(byte);
  lastSentStatus = 0xF7;
  soundedChannels = 0;
}

void sendChannelMessage(uint8_t status, uint8_t first, uint8_t second, int dataBytes) {
  if (status != lastSentStatus) {
    machine::sendMidiByte(status);
    lastSentStatus = status;
  }
  machine::sendMidiByte(first);
  if (dataBytes == 2) machine::sendMidiByte(second);
}

void silenceSoundedChannels() {
  for (int channel = 0; channel < 16; ++channel) {
    if ((soundedChannels & (1u << channel)) == 0) continue;
    // Both messages share one status, so channel 2 gets at most B2 7B 00 40 00. The bits stay set,
    // and a later call sends them again.
    const auto status = static_cast<uint8_t>(0xB0 | channel);
    sendChannelMessage(status, 123, 0, 2);
    sendChannelMessage(status, 64, 0, 2);
  }
}

}  // namespace sequencer
