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
/* The length of the well-formed UTF-8 sequence at `s` (lead byte >= 0x80)
 * within `left` bytes, 0 when there is none; its code point goes to *cp. */
static size_t Utf8Sequence(const unsigned char *s, size_t left, uint32_t *cp) {
  unsigned c = s[0];
  unsigned lo = 0x80, hi = 0xBF;
  size_t len;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  /* no surrogates */
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (len > left || s[1] < lo || s[1] > hi) return 0;
  uint32_t value = c & (0xFFu >> (len + 1));
  value = value << 6 | (s[1] & 0x3Fu);
  for (size_t i = 2; i < len; ++i) {
    if (s[i] < 0x80 || s[i] > 0xBF) return 0;
    value = value << 6 | (s[i] & 0x3Fu);
  }
  *cp = value;
  return len;
}

/* C1 controls and the format characters that can reorder or hide text. */
static int Hidden(uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2069) || cp == 0xFEFF;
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
