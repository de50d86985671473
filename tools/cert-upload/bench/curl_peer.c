/* The exchange as a small C program on libcurl would write it: one easy
 * handle, so one connection cache and libcurl's own cookie engine, the
 * library's defaults everywhere else.
 *
 * Usage: curl-peer USER PASSWORD DOMAIN...
 */
#include <curl/curl.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#define SERVICE "http://127.0.0.1:8000"
#define CERT_DIR "/opt/quorvane/config/webadmin/conf/certs/"

struct buffer {
  char *data;
  size_t len, cap;
};

/* libcurl may deliver one answer in several pieces, so each is appended and a NUL kept after the
   last for strstr. A first piece of 1000 bytes needs 1001, so cap becomes 2002. Returning a count
   other than add would make libcurl abort the transfer. */
static size_t collect(char *p, size_t size, size_t n, void *user) {
  struct buffer *b = user;
  size_t add = size * n;
  if (b->len + add + 1 > b->cap) {
    b->cap = (b->len + add + 1) * 2;
    b->data = realloc(b->data, b->cap);
  }
  memcpy(b->data + b->len, p, add);
  b->len += add;
  b->data[b->len] = 0;
  return add;
}

static CURL *curl;
static struct buffer answer;

/* GET when body is NULL, else POST of body with the given headers. */
static long request(const char *url, const char *body, size_t body_len, struct curl_slist *headers) {
  answer.len = 0;
  curl_easy_setopt(curl, CURLOPT_URL, url);
  if (body) {
    /* libcurl keeps this pointer without copying the bytes, so body must stay allocated until the
       transfer ends. */
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body);
    /* The length is given because a certificate from read_file has no terminating NUL. */
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)body_len);
  } else {
    /* Options persist on the handle, so this puts it back to GET after an earlier POST. */
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  /* Set even when NULL, or the handle would still point to the previous list, which main has freed
     by then. */
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  CURLcode rc = curl_easy_perform(curl);
  /* A transport failure ends the whole run, while an HTTP error status is a completed transfer and
     is left to the caller. */
  if (rc != CURLE_OK) {
    fprintf(stderr, "FAIL: %s: %s\n", url, curl_easy_strerror(rc));
    exit(1);
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

static int fetch_token(char *token, size_t size) {
  request(SERVICE "/login.html", NULL, 0, NULL);
  const char *p = answer.data ? answer.data : "";
  for (;;) {
    const char *start = strstr(p, "content=\"");
    if (!start) return 0;
    start += 9;
    const char *end = strchr(start, '"');
    if (!end) return 0;
    if (end == start) {  /* an empty value does not match; look further */
      p = end;
      continue;
    }
    /* The first non-empty value decides, with no further search: 20 bytes are refused, 21
       accepted, and a 256-byte token takes at most 255 plus the NUL. */
    if (end - start <= 20 || (size_t)(end - start) >= size) return 0;
    memcpy(token, start, (size_t)(end - start));
    token[end - start] = 0;
    return 1;
  }
}

/* Needs room in out for three characters per input byte and a NUL: "a b&" becomes "a+b%26". */
static void form_value(char *out, const char *in) {
  for (const unsigned char *p = (const unsigned char *)in; *p; p++) {
    if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') ||
        strchr("-_.~", *p))
      *out++ = (char)*p;
    else if (*p == ' ')
      *out++ = '+';
    else
      out += sprintf(out, "%%%02X", *p);
  }
  *out = 0;
}

static char *read_file(const char *path, size_t *len) {
  FILE *f = fopen(path, "rb");
  if (!f) return NULL;
  struct stat st;
  if (fstat(fileno(f), &st) < 0 || !S_ISREG(st.st_mode)) {
    fclose(f);
    return NULL;
  }
  /* The extra byte keeps the allocation non-zero for an empty file, which is then uploaded with an
     empty body and not reported as skipped. */
  char *data = malloc((size_t)st.st_size + 1);
  *len = fread(data, 1, (size_t)st.st_size, f);
  fclose(f);
  return data;
}

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "Usage: %s USER PASSWORD DOMAIN...\n", argv[0]);
    return 1;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");  /* cookie engine, memory only */
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 9L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);

  char token[256], header[300];
  if (!fetch_token(token, sizeof token)) {
    fputs("FAIL: could not extract CSRF token\n", stderr);
    return 1;
  }
  /* Escaping at most triples a byte, and the two field names with the NUL take 20 of the 32 extra
     bytes. */
  char *form = malloc(3 * (strlen(argv[1]) + strlen(argv[2])) + 32);
  strcpy(form, "password=");
  form_value(form + strlen(form), argv[2]);
  strcat(form, "&username=");
  form_value(form + strlen(form), argv[1]);
  snprintf(header, sizeof header, "X-CSRF-Token: %s", token);
  struct curl_slist *headers = curl_slist_append(NULL, header);
  headers = curl_slist_append(headers, "Content-Type: application/x-www-form-urlencoded");
  long status = request(SERVICE "/api/auth/login", form, strlen(form), headers);
  curl_slist_free_all(headers);
  if (status != 200 || !answer.data || !strstr(answer.data, "\"ok\"")) {
    fprintf(stderr, "FAIL: login failed (status=%ld)\n", status);
    return 1;
  }
  printf("OK: Logged in as %s\n", argv[1]);
  fflush(stdout);

  /* Cleared by a refused upload; a skipped domain or a missing token leaves the exit status at 0. */
  int all_uploaded = 1;
  for (int i = 3; i < argc; i++) {
    char path[4096], url[4096];
    struct stat st;
    snprintf(path, sizeof path, CERT_DIR "%s.pem", argv[i]);
    /* Only a .pem that does not exist gives way to .crt; after another stat error the .pem path is
       kept. */
    if (stat(path, &st) < 0 && errno == ENOENT) snprintf(path, sizeof path, CERT_DIR "%s.crt", argv[i]);
    size_t len;
    char *content = read_file(path, &len);
    if (!content) {
      printf("SKIP: %s (no cert file)\n", argv[i]);
      fflush(stdout);
      continue;
    }
    /* Each upload gets a fresh token, fetched after the file is read so that a domain without a
       file costs no request. */
    if (!fetch_token(token, sizeof token)) {
      printf("WARN: %s no CSRF token\n", argv[i]);
      fflush(stdout);
      free(content);
      continue;
    }
    snprintf(header, sizeof header, "X-CSRF-Token: %s", token);
    headers = curl_slist_append(NULL, header);
    headers = curl_slist_append(headers, "Content-Type: application/x-pem-file");
    snprintf(url, sizeof url, SERVICE "/api/cert/upload?ktype=pub&domain=%s", argv[i]);
    status = request(url, content, len, headers);
    curl_slist_free_all(headers);
    free(content);
    if (status == 200) {
      printf("OK: %s cert uploaded\n", argv[i]);
    } else {
      printf("FAIL: %s (status=%ld)\n", argv[i], status);
      all_uploaded = 0;
    }
    fflush(stdout);
  }
  curl_easy_cleanup(curl);
  curl_global_cleanup();
  return all_uploaded ? 0 : 1;
}
