/* The raw floor of the benchmark: the same exchange as cert-upload, with
 * nothing but the system calls it needs. One kept-alive connection with
 * TCP_NODELAY, every request written as one buffer (headers and body
 * together), every answer read by its Content-Length. No redirects, no cookie
 * rules beyond "keep the last value of each name": what is left is the least
 * the exchange can cost on this machine.
 *
 * Usage: floor USER PASSWORD DOMAIN...
 */
#define _GNU_SOURCE /* memmem */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#define CERT_DIR "/opt/quorvane/config/webadmin/conf/certs/"
#define MAX_COOKIES 8

static int conn = -1;
/* Head and body of one answer must fit in here together, 65536 bytes in all. */
static char answer[1 << 16];  /* the service's pages are small */
static size_t answer_len;     /* bytes of the current answer in `answer` */
/* Valid until the next read_answer, which overwrites the buffer. */
static char *body;            /* points into `answer` */
static size_t body_len;
static int status;
static char cookie_name[MAX_COOKIES][64], cookie_value[MAX_COOKIES][256];
static int cookie_count;
/* A ready-made header line, empty until the first cookie is kept, so requests can insert it as it
   stands. A cookie takes at most 63 + 1 + 255 bytes and a two-byte separator, 321 in all, within
   the 322 allowed; the 16 cover "Cookie: ", the line break and the NUL. */
static char cookie_header[MAX_COOKIES * 322 + 16];

static void die(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fputs("FAIL: ", stderr);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
  exit(1);
}

static void say(const char *fmt, const char *value) {
  char line[4096];
  int n = snprintf(line, sizeof line, fmt, value);
  if (write(1, line, (size_t)n) < 0) { /* a lost report line is not fatal */ }
}

/* A write may take fewer bytes than offered, so the loop goes on from where it stopped; an
   interrupted write is simply repeated. */
static void send_all(const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(conn, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      die("write: %s", strerror(errno));
    }
    p += w;
    n -= (size_t)w;
  }
}

/* Takes the field value from line up to end and drops the attributes: "sid=abc; Path=/" is kept as
   name "sid" with value "abc". */
static void keep_cookie(const char *line, const char *end) {
  const char *eq = memchr(line, '=', (size_t)(end - line));
  if (!eq) return;
  const char *stop = memchr(eq, ';', (size_t)(end - eq));
  if (!stop) stop = end;
  size_t name_len = (size_t)(eq - line), value_len = (size_t)(stop - eq - 1);
  /* Names stop at 63 bytes and values at 255, leaving room for the NUL; a longer cookie is ignored
     whole. */
  if (name_len >= sizeof cookie_name[0] || value_len >= sizeof cookie_value[0]) return;
  int slot = 0;
  /* Finds the slot of the same name, or stops at cookie_count for a new one. Lengths are compared
     first, so "sid" does not match "sid2". */
  while (slot < cookie_count &&
         !(strlen(cookie_name[slot]) == name_len && !memcmp(cookie_name[slot], line, name_len)))
    slot++;
  /* A ninth distinct name is dropped, but the eight already kept can still be updated. */
  if (slot == MAX_COOKIES) return;
  if (slot == cookie_count) cookie_count++;
  memcpy(cookie_name[slot], line, name_len);
  cookie_name[slot][name_len] = 0;
  memcpy(cookie_value[slot], eq + 1, value_len);
  cookie_value[slot][value_len] = 0;
  /* The whole line is rebuilt, since a new value may differ in length from the one it replaces. */
  char *p = cookie_header;
  p += sprintf(p, "Cookie: ");
  for (int i = 0; i < cookie_count; i++)
    p += sprintf(p, "%s%s=%s", i ? "; " : "", cookie_name[i], cookie_value[i]);
  sprintf(p, "\r\n");
}

/* Reads one answer: the head up to the blank line, then Content-Length bytes. */
static void read_answer(void) {
  answer_len = 0;
  char *head_end = NULL;
  while (!head_end) {
    if (answer_len == sizeof answer) die("answer head too long");
    ssize_t r = read(conn, answer + answer_len, sizeof answer - answer_len);
    if (r <= 0) die("read: %s", r ? strerror(errno) : "connection closed");
    answer_len += (size_t)r;
    /* The search covers everything read so far, because the blank line may be split between two
       reads. */
    head_end = memmem(answer, answer_len, "\r\n\r\n", 4);
  }
  body = head_end + 4;
  /* The status code follows the nine characters of "HTTP/1.1 ". */
  status = atoi(answer + 9);
  size_t length = 0;
  /* Starts after the status line and ends once the step past the last field's line break lands
     beyond head_end. */
  for (char *line = strstr(answer, "\r\n") + 2; line < head_end;
       line = strstr(line, "\r\n") + 2) {
    char *eol = strstr(line, "\r\n");
    if (!strncasecmp(line, "Content-Length:", 15)) length = strtoul(line + 15, NULL, 10);
    else if (!strncasecmp(line, "Set-Cookie:", 11)) keep_cookie(line + 12, eol);
  }
  /* The reads for the head may already have brought part of the body, so only the remainder is
     read below. */
  size_t have = answer_len - (size_t)(body - answer);
  /* Must come before the loop, which reads up to length bytes into the fixed buffer. */
  if ((size_t)(body - answer) + length > sizeof answer) die("answer too long");
  while (have < length) {
    ssize_t r = read(conn, body + have, length - have);
    if (r <= 0) die("read: %s", r ? strerror(errno) : "connection closed");
    have += (size_t)r;
  }
  body_len = length;
}

/* The value of the first content="..." attribute, if longer than 20 bytes. */
static const char *fetch_token(char *token, size_t size) {
  char request[sizeof cookie_header + 128];
  int n = snprintf(request, sizeof request,
                   "GET /login.html HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n%s\r\n", cookie_header);
  send_all(request, (size_t)n);
  read_answer();
  /* The search is bounded by body_len, as the buffer has no terminator and may hold bytes of an
     earlier answer after this one. */
  char *start = memmem(body, body_len, "content=\"", 9);
  while (start && start[9] == '"')  /* an empty value does not match */
    start = memmem(start + 1, body_len - (size_t)(start + 1 - body), "content=\"", 9);
  if (!start) return NULL;
  start += 9;
  char *end = memchr(start, '"', body_len - (size_t)(start - body));
  if (!end || end - start <= 20 || (size_t)(end - start) >= size) return NULL;
  memcpy(token, start, (size_t)(end - start));
  token[end - start] = 0;
  return token;
}

/* Returns the position of the terminating NUL, so that the caller can append the next part there.
   A byte such as '&' (0x26) is split into its two halves and written as "%26". */
static char *form_encode(char *out, const char *in) {
  static const char hex[] = "0123456789ABCDEF";
  for (const unsigned char *p = (const unsigned char *)in; *p; p++) {
    if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') ||
        strchr("-_.~", *p))
      *out++ = (char)*p;
    else if (*p == ' ')
      *out++ = '+';
    else {
      *out++ = '%';
      *out++ = hex[*p >> 4];
      *out++ = hex[*p & 15];
    }
  }
  *out = 0;
  return out;
}

int main(int argc, char **argv) {
  if (argc < 4) die("usage: %s USER PASSWORD DOMAIN...", argv[0]);

  conn = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in service = {.sin_family = AF_INET, .sin_port = htons(8000)};
  inet_pton(AF_INET, "127.0.0.1", &service.sin_addr);
  if (connect(conn, (struct sockaddr *)&service, sizeof service) < 0)
    die("connect: %s", strerror(errno));
  int one = 1;
  setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  char token[256];
  if (!fetch_token(token, sizeof token)) die("could not extract CSRF token");
  size_t user_len = strlen(argv[1]), password_len = strlen(argv[2]);
  char *form = malloc(3 * (user_len + password_len) + 32);
  char *p = form + sprintf(form, "password=");
  p = form_encode(p, argv[2]);
  p += sprintf(p, "&username=");
  p = form_encode(p, argv[1]);
  size_t form_len = (size_t)(p - form);
  /* The 512 bytes cover the fixed text, the digits of the length and a token of at most 255 bytes. */
  char *request = malloc(form_len + sizeof cookie_header + 512);
  int n = sprintf(request,
                  "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n%s"
                  "X-CSRF-Token: %s\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                  "Content-Length: %zu\r\n\r\n%s",
                  cookie_header, token, form_len, form);
  send_all(request, (size_t)n);
  read_answer();
  if (status != 200 || !memmem(body, body_len, "\"ok\"", 4)) die("login failed (status=%d)", status);
  say("OK: Logged in as %s\n", argv[1]);

  char *buffer = NULL;
  size_t capacity = 0;
  int all_uploaded = 1;
  for (int i = 3; i < argc; i++) {
    const char *domain = argv[i];
    char path[4096];
    snprintf(path, sizeof path, CERT_DIR "%s.pem", domain);
    struct stat st;
    if (stat(path, &st) < 0 && errno == ENOENT) snprintf(path, sizeof path, CERT_DIR "%s.crt", domain);
    int fd = open(path, O_RDONLY);
    /* fstat refills st from the opened file, so the size used below belongs to the file that is
       read. */
    if (fd < 0 || fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
      if (fd >= 0) close(fd);
      say("SKIP: %s (no cert file)\n", domain);
      continue;
    }
    /* Has to run before the head is built, because its answer may change cookie_header as well as
       the token. */
    if (!fetch_token(token, sizeof token)) {
      close(fd);
      say("WARN: %s no CSRF token\n", domain);
      continue;
    }
    /* The head goes first and the file is read straight in after it. */
    size_t need = (size_t)st.st_size + strlen(domain) + sizeof cookie_header + 512;
    /* The buffer is reused between domains and only grows; its old contents are not needed, so
       nothing is copied over. */
    if (need > capacity) {
      free(buffer);
      capacity = need;
      buffer = malloc(capacity);
    }
    int head = sprintf(buffer,
                       "POST /api/cert/upload?ktype=pub&domain=%s HTTP/1.1\r\n"
                       "Host: 127.0.0.1:8000\r\n%sX-CSRF-Token: %s\r\n"
                       "Content-Type: application/x-pem-file\r\nContent-Length: %lld\r\n\r\n",
                       domain, cookie_header, token, (long long)st.st_size);
    size_t got = 0;
    /* The first byte read replaces the NUL left by sprintf. The head already promises st_size
       bytes, so a file that ends early stops the run. */
    while (got < (size_t)st.st_size) {
      ssize_t r = read(fd, buffer + head + got, (size_t)st.st_size - got);
      if (r <= 0) die("reading %s failed", path);
      got += (size_t)r;
    }
    close(fd);
    send_all(buffer, (size_t)head + got);
    read_answer();
    if (status == 200) {
      say("OK: %s cert uploaded\n", domain);
    } else {
      say("FAIL: %s upload refused\n", domain);
      all_uploaded = 0;
    }
  }
  return all_uploaded ? 0 : 1;
}
