// The exchange as a small Go program on net/http would write it: one Client
// with a cookie jar, the Transport's defaults everywhere else.
//
// Usage: go-peer USER PASSWORD DOMAIN...
package main

import (
	"bytes"
	"errors"
	"fmt"
	"io"
	"io/fs"
	"net/http"
	"net/http/cookiejar"
	"net/url"
	"os"
	"regexp"
	"strings"
)

const (
	service = "http://127.0.0.1:8000"
	certDir = "/opt/quorvane/config/webadmin/conf/certs/"
)

var tokenPattern = regexp.MustCompile(`content="([^"]+)"`)

func fail(format string, args ...any) {
	fmt.Fprintf(os.Stderr, "FAIL: "+format+"\n", args...)
	os.Exit(1)
}

// send makes one request and gives the status and the whole body.
func send(client *http.Client, method, target, contentType, token string, body []byte) (int, []byte) {
	req, err := http.NewRequest(method, service+target, bytes.NewReader(body))
	if err != nil {
		fail("%s: %v", target, err)
	}
	if body == nil {
		req.Body = nil
	}
	if contentType != "" {
		req.Header.Set("Content-Type", contentType)
	}
	if token != "" {
		req.Header.Set("X-CSRF-Token", token)
	}
	resp, err := client.Do(req)
	if err != nil {
		fail("%s: %v", target, err)
	}
	defer resp.Body.Close()
	data, _ := io.ReadAll(resp.Body)
	return resp.StatusCode, data
}

func fetchToken(client *http.Client) (string, bool) {
	_, page := send(client, http.MethodGet, "/login.html", "", "", nil)
	m := tokenPattern.FindSubmatch(page)
	if m == nil || len(m[1]) <= 20 {
		return "", false
	}
	return string(m[1]), true
}

func main() {
	if len(os.Args) < 4 {
		fmt.Fprintf(os.Stderr, "Usage: %s USER PASSWORD DOMAIN...\n", os.Args[0])
		os.Exit(1)
	}
	jar, _ := cookiejar.New(nil)
	client := &http.Client{Jar: jar}

	token, ok := fetchToken(client)
	if !ok {
		fail("could not extract CSRF token")
	}
	// url.Values.Encode sorts by key: password first, then username.
	form := url.Values{"username": {os.Args[1]}, "password": {os.Args[2]}}.Encode()
	status, body := send(client, http.MethodPost, "/api/auth/login",
		"application/x-www-form-urlencoded", token, []byte(form))
	if status != 200 || !bytes.Contains(body, []byte(`"ok"`)) {
		fail("login failed (status=%d): %s", status, strings.TrimSpace(string(body)))
	}
	fmt.Printf("OK: Logged in as %s\n", os.Args[1])

	allUploaded := true
	for _, domain := range os.Args[3:] {
		path := certDir + domain + ".pem"
		if _, err := os.Stat(path); errors.Is(err, fs.ErrNotExist) {
			path = certDir + domain + ".crt"
		}
		content, err := os.ReadFile(path)
		if err != nil {
			fmt.Printf("SKIP: %s (no cert file)\n", domain)
			continue
		}
		token, ok := fetchToken(client)
		if !ok {
			fmt.Printf("WARN: %s no CSRF token\n", domain)
			continue
		}
		status, body := send(client, http.MethodPost, "/api/cert/upload?ktype=pub&domain="+domain,
			"application/x-pem-file", token, content)
		if status == 200 {
			fmt.Printf("OK: %s cert uploaded\n", domain)
		} else {
			fmt.Printf("FAIL: %s (status=%d): %s\n", domain, status, strings.TrimSpace(string(body)))
			allUploaded = false
		}
	}
	if !allUploaded {
		os.Exit(1)
	}
}
