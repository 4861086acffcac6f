/*
 * Gives each kind of link event a short English phrase for display, as a string literal that stays
 * valid for the whole run and must not be freed.
 */
#include "models/link/link_event.h"

const char* linkEventKindName(LinkEventKind kind) {
    switch (kind) {
        case LinkEventKind::Queued:
            return "queued";
        case LinkEventKind::Sent:
            return "sent";
        case LinkEventKind::Resent:
            return "resent";
        case LinkEventKind::ChunkReceived:
            return "chunk received";
        case LinkEventKind::Answered:
            return "answered";
        case LinkEventKind::ExceptionReply:
            return "exception reply";
        case LinkEventKind::CrcError:
            return "CRC error";
        case LinkEventKind::MismatchedReply:
            return "mismatched reply";
        case LinkEventKind::StrayBytesDiscarded:
            return "stray bytes discarded";
        case LinkEventKind::LateRepeatDiscarded:
            return "late repeat discarded";
        case LinkEventKind::Dropped:
            return "dropped";
        case LinkEventKind::Discarded:
            return "discarded";
        case LinkEventKind::PortOpened:
            return "port opened";
        case LinkEventKind::PortClosed:
            return "port closed";
        case LinkEventKind::PortLost:
            return "port lost";
    }
    // Reached only by a value outside the enumerators, such as one cast from a number. With no
    // default case above, compilers can warn when a new kind lacks its phrase.
    return "?";
}
