// SPDX-License-Identifier: MIT
// DosGetMessage as the program calls it. On OS/2 the loader binds this entry
// to the program's own message area; here it hands the area's address to
// DosTrueGetMessage in front of the caller's arguments.
#include "msg.h"

namespace denlo::msg {
using namespace os2;

APIRET DosGetMessage(PCHAR* table, ULONG count, PCHAR buffer, ULONG length, ULONG number,
                     PCSZ fileName, PULONG messageLength) {
  return DosTrueGetMessage(MessageCatalogue, table, count, buffer, length, number, fileName,
                           messageLength);
}

}  // namespace denlo::msg
