// SPDX-License-Identifier: MIT
// The retrieval entry bound to the program's message area, as on OS/2: the
// area's address goes in front of the caller's arguments.
#include "msg.h"

namespace denlo::msg {

APIRET DosGetMessage(PCHAR* table, ULONG count, PCHAR buffer, ULONG length, ULONG number,
                     PCSZ fileName, PULONG messageLength) {
  return DosTrueGetMessage(MessageCatalogue, table, count, buffer, length, number, fileName,
                           messageLength);
}

}  // namespace denlo::msg
