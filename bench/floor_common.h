// SPDX-License-Identifier: MIT
/* What the two floor programs share: the listing line as denlo prints it,
 * the rule that makes a name safe for a terminal, and an output buffer.
 *
 * A listing line is "%04x %-3s %*s%s\n": the pid in lower-case hex, the
 * session type, one blank at depth 0 and four per level from depth 1 on,
 * then the name. */
#ifndef DENLO_BENCH_FLOOR_COMMON_H
#define DENLO_BENCH_FLOOR_COMMON_H

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { kNameSize = 260 };  /* a name field, its NUL included */

/* Message 2 of the English catalogue, with LF line ends. */
static const char kHeader[] =
    "\nPID  type program\n---- ---- -----------------------------------\n";

static const char kSessionTypes[][4] = {"FS ", "DOS", "VIO", "PM ", "DET", "???"};
enum { kSessionTypeCount = sizeof kSessionTypes / sizeof kSessionTypes[0] };

/* ------------------------------------------------------------ output */
typedef struct {
  char *data;
  size_t used;
  size_t capacity;
  int grow;  /* 1: grow and write once at the end; 0: write when full */
} Out;

static int WriteAll(const char *data, size_t size) {
  while (size > 0) {
    ssize_t n = write(STDOUT_FILENO, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    data += n;
    size -= (size_t)n;
  }
  return 0;
}

static int OutFlush(Out *out) {
  int rc = WriteAll(out->data, out->used);
  out->used = 0;
  return rc;
}

/* Makes room for `size` more bytes; exits when memory runs out. */
static char *OutRoom(Out *out, size_t size) {
  if (out->capacity - out->used >= size) return out->data + out->used;
  if (!out->grow && out->used > 0 && OutFlush(out) != 0) exit(2);
  if (out->capacity - out->used < size) {
    size_t capacity = out->capacity ? out->capacity : 65536;
    while (capacity - out->used < size) capacity *= 2;
    char *data = realloc(out->data, capacity);
    if (data == NULL) {
      fputs("floor: out of memory\n", stderr);
      exit(8);
    }
    out->data = data;
    out->capacity = capacity;
  }
  return out->data + out->used;
}

static void OutBytes(Out *out, const char *text, size_t size) {
  memcpy(OutRoom(out, size), text, size);
  out->used += size;
}

/* Blanks in pieces, so that the indent of a deep chain needs no huge room. */
static void OutBlanks(Out *out, size_t count) {
  while (count > 0) {
    size_t piece = count < 65536 ? count : 65536;
    memset(OutRoom(out, piece), ' ', piece);
    out->used += piece;
    count -= piece;
  }
}

/* ------------------------------------------------------------ names */
/* Well-formed UTF-8 by its lead byte: the length and the range of the
 * second byte (the rest are 0x80 to 0xBF); overlong forms, surrogates and
 * code points past U+10FFFF have no row. */
typedef struct {
  unsigned char leadLow, leadHigh, length, secondLow, secondHigh;
} Utf8Form;
static const Utf8Form kUtf8Forms[] = {
    {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF}, {0xE1, 0xEC, 3, 0x80, 0xBF},
    {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF}, {0xF0, 0xF0, 4, 0x90, 0xBF},
    {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
};

/* C1 controls, the line and paragraph separators and every format
 * character (Cf, Unicode 15.1), with U+2065 among the invisible operators:
 * the code points from 0x80 up that denlo shows as '?'. */
static const uint32_t kHidden[][2] = {
    {0x0080, 0x009F},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

/* The length of the well-formed UTF-8 sequence at `s` (lead byte >= 0x80)
 * within `left` bytes, 0 when there is none; its code point goes to *cp. */
static size_t Utf8Sequence(const unsigned char *s, size_t left, uint32_t *cp) {
  const Utf8Form *form = NULL;
  for (size_t i = 0; i < sizeof kUtf8Forms / sizeof kUtf8Forms[0]; ++i) {
    if (s[0] >= kUtf8Forms[i].leadLow && s[0] <= kUtf8Forms[i].leadHigh) form = &kUtf8Forms[i];
  }
  if (form == NULL || form->length > left || s[1] < form->secondLow || s[1] > form->secondHigh) {
    return 0;
  }
  uint32_t value = s[0] & (0xFFu >> (form->length + 1));
  value = value << 6 | (s[1] & 0x3Fu);
  for (size_t i = 2; i < form->length; ++i) {
    if (s[i] < 0x80 || s[i] > 0xBF) return 0;
    value = value << 6 | (s[i] & 0x3Fu);
  }
  *cp = value;
  return form->length;
}

static int Hidden(uint32_t cp) {
  for (size_t i = 0; i < sizeof kHidden / sizeof kHidden[0]; ++i) {
    if (cp >= kHidden[i][0] && cp <= kHidden[i][1]) return 1;
  }
  return 0;
}

/* Copies the name, which ends at its NUL or after `size` bytes, to `out`,
 * every byte outside well-formed UTF-8 and every control or hidden
 * character as one '?'. Returns the bytes written, never more than read. */
static size_t PutName(char *out, const char *name, size_t size) {
  const unsigned char *s = (const unsigned char *)name;
  const unsigned char *end = s + size;
  size_t n = 0;
  while (s != end && *s != 0) {
    if (*s >= 0x20 && *s < 0x7F) {
      out[n++] = (char)*s++;
      continue;
    }
    uint32_t cp = 0;
    size_t len = *s >= 0x80 ? Utf8Sequence(s, (size_t)(end - s), &cp) : 0;
    if (len == 0 || Hidden(cp)) {
      out[n++] = '?';
      s += len == 0 ? 1 : len;
    } else {
      memcpy(out + n, s, len);
      n += len;
      s += len;
    }
  }
  return n;
}

/* ------------------------------------------------------------ lines */
static char *PutHex(char *out, uint32_t value) {
  static const char kDigits[] = "0123456789abcdef";
  int digits = 4;
  while (digits < 8 && (value >> (4 * digits)) != 0) ++digits;
  for (int i = digits - 1; i >= 0; --i) *out++ = kDigits[(value >> (4 * i)) & 0xF];
  return out;
}

/* `name` ends at its NUL or after kNameSize - 1 bytes. */
static void OutLine(Out *out, uint32_t pid, uint32_t sessionType, uint32_t depth,
                    const char *name) {
  char *p = OutRoom(out, 8 + 1 + 3 + 1);
  char *start = p;
  p = PutHex(p, pid);
  *p++ = ' ';
  memcpy(p, kSessionTypes[sessionType < kSessionTypeCount ? sessionType : kSessionTypeCount - 1], 3);
  p += 3;
  *p++ = ' ';
  out->used += (size_t)(p - start);
  OutBlanks(out, depth == 0 ? 1 : (size_t)depth * 4);
  p = OutRoom(out, kNameSize);
  size_t n = PutName(p, name, kNameSize - 1);
  p[n] = '\n';
  out->used += n + 1;
}

#endif
