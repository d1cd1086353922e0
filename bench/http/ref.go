// The reference for bench/http/run: Go's own net/http serving the answers the bench asks of
// pelkar, with the same status, body and headers, so that the request rates compare the HTTP
// layers and not the work behind them. The bodies of /api/meta and of one object are pelkar's
// own answers, read from the files the flags name.
package main

import (
	"flag"
	"fmt"
	"net"
	"net/http"
	"os"
	"strings"
)

func securityHeaders(h http.Header) {
	h.Set("X-Content-Type-Options", "nosniff")
	h.Set("X-Frame-Options", "DENY")
	h.Set("Referrer-Policy", "same-origin")
	h.Set("Content-Security-Policy", "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'; connect-src 'self'; frame-ancestors 'none'")
	h.Set("Permissions-Policy", "camera=(), microphone=(), geolocation=(), payment=()")
}

// A JSON answer under /api/, as pelkar's writeJSON gives it.
func jsonFile(path string) http.HandlerFunc {
	body, err := os.ReadFile(path)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	return func(w http.ResponseWriter, r *http.Request) {
		securityHeaders(w.Header())
		w.Header().Set("Cache-Control", "no-store")
		w.Header().Set("Content-Type", "application/json; charset=utf-8")
		w.Write(body)
	}
}

func main() {
	meta := flag.String("meta", "", "the body of GET /api/meta")
	object := flag.String("object", "", "the body of GET /api/objects/{id}")
	flag.Parse()
	mux := http.NewServeMux()
	mux.HandleFunc("/healthz", func(w http.ResponseWriter, r *http.Request) {
		securityHeaders(w.Header())
		w.Write([]byte("ok"))
	})
	if *meta != "" {
		mux.HandleFunc("/api/meta", jsonFile(*meta))
	}
	if *object != "" {
		mux.HandleFunc("/api/objects/", jsonFile(*object))
	}
	mux.HandleFunc("/", func(w http.ResponseWriter, r *http.Request) {
		securityHeaders(w.Header())
		if strings.HasPrefix(r.URL.Path, "/api/") {
			w.Header().Set("Cache-Control", "no-store")
		}
		http.NotFound(w, r)
	})
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	fmt.Println(ln.Addr().String())
	os.Stdout.Sync()
	http.Serve(ln, mux)
}
