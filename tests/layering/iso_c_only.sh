#!/bin/sh
# SPDX-License-Identifier: MIT
# Only src/os2 knows the system: every C function that the given archives
# of the other modules call is one of ISO C (or the compiler's and the
# sanitizers' own). C++ names are the language's library or the project's;
# the C++ library's inline code of std::mutex calls the pthread_mutex_* ones.
#   iso_c_only.sh NM ARCHIVE...
nm="$1"
shift
iso=" abort abs atexit atoi atol bsearch calloc div exit free getenv labs ldiv malloc qsort
 realloc strtod strtol strtoll strtoul strtoull memchr memcmp memcpy memmove memset strcat
 strchr strcmp strcoll strcpy strcspn strerror strlen strncat strncmp strncpy strpbrk strrchr
 strspn strstr strtok strxfrm clearerr fclose feof ferror fflush fgetc fgets fopen fprintf
 fputc fputs fread freopen fscanf fseek ftell fwrite getc printf putc putchar puts remove
 rename rewind setvbuf snprintf sprintf sscanf tmpfile ungetc vfprintf vprintf vsnprintf
 vsprintf isalnum isalpha iscntrl isdigit islower isprint ispunct isspace isupper isxdigit
 tolower toupper clock difftime gmtime localtime mktime strftime time stdout stderr stdin
 pthread_mutex_lock pthread_mutex_unlock "
iso=" $(echo $iso) "  # one blank between the names and at both ends
status=0
for archive in "$@"; do
  # Some of the archive's own names must be listed, or nm said nothing.
  if [ -z "$("$nm" -P --defined-only "$archive" 2>/dev/null | awk 'NF >= 2 { print $1 }')" ]; then
    echo "$(basename "$archive"): nm lists nothing in $archive"
    status=1
    continue
  fi
  undefined=$("$nm" -u -P "$archive" 2>/dev/null | awk '$2 == "U" || $2 == "w" { print $1 }')
  for symbol in $undefined; do
    case "$symbol" in
      _Z*|__asan*|__ubsan*|__sanitizer*|__tsan*|__lsan*|__stack_chk_fail|_GLOBAL_OFFSET_TABLE_|\
      __gxx_personality_v0|_Unwind_Resume|__cxa_*|__dso_handle|__tls_get_addr|_ITM_*|__gmon_start__)
        continue ;;
      __*_chk) base="${symbol#__}"; base="${base%_chk}" ;;
      *) base="$symbol" ;;
    esac
    case "$iso" in
      *" $base "*) ;;
      *) echo "$(basename "$archive"): calls $symbol, which ISO C does not have"; status=1 ;;
    esac
  done
done
exit "$status"
