// The requests that ended lately, by answer prefix and transaction id: an
// answer the app writes for one of them afterwards (a status written
// again, or a late answer to a request dropped by a report of the app's
// state) is not taken for the answer of the next request of the same name.
#pragma once

#include <cstdint>

namespace zub::dropbox {

// Remembers that the request of prefix and transactionID ended (reported,
// or dropped).  The table is fixed: its oldest entry gives way.
void remember_ended_request(const char* prefix, uint32_t transactionID);

// True when a status file of prefix and transactionID answers a request
// that ended; never for the pending request's own id.
bool answers_ended_request(const char* prefix, uint32_t transactionID, uint32_t pendingID);

}  // namespace zub::dropbox
