// The load side of bench/http/stress: holds idle keep-alive connections (one request
// answered, then silent) and slowloris connections (a header that never ends, one line
// every second, reopened when the server closes it) against one server, and measures the
// latency of new /healthz requests, each on a fresh connection, without and with that load.
// Loopback only; every count and wait is bounded.
package main

import (
	"bufio"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"sort"
	"strings"
	"sync"
	"sync/atomic"
	"time"
)

var addr = flag.String("addr", "", "server host:port")
var idleCount = flag.Int("idle", 10000, "idle keep-alive connections")
var slowCount = flag.Int("slow", 1000, "slowloris connections")
var probes = flag.Int("probes", 2000, "probe requests per phase")
var concurrency = flag.Int("concurrency", 8, "probe requests in flight")

const probeTimeout = 5 * time.Second

func healthz(c net.Conn, r *bufio.Reader) error {
	c.SetDeadline(time.Now().Add(probeTimeout))
	if _, err := c.Write([]byte("GET /healthz HTTP/1.1\r\nHost: bench\r\n\r\n")); err != nil {
		return err
	}
	status, err := r.ReadString('\n')
	if err != nil {
		return err
	}
	if !strings.HasPrefix(status, "HTTP/1.1 200") {
		return fmt.Errorf("status %q", strings.TrimSpace(status))
	}
	length := -1
	for {
		line, err := r.ReadString('\n')
		if err != nil {
			return err
		}
		if line == "\r\n" {
			break
		}
		if strings.HasPrefix(strings.ToLower(line), "content-length:") {
			fmt.Sscanf(strings.TrimSpace(line[15:]), "%d", &length)
		}
	}
	if length < 0 {
		return fmt.Errorf("no length")
	}
	body := make([]byte, length)
	_, err = io.ReadFull(r, body)
	return err
}

// Probe latencies in one phase, and how many probes got no answer.
func measure() ([]time.Duration, int) {
	var mu sync.Mutex
	var lat []time.Duration
	var failed int64
	var next int64
	var wg sync.WaitGroup
	for w := 0; w < *concurrency; w++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			for atomic.AddInt64(&next, 1) <= int64(*probes) {
				start := time.Now()
				c, err := net.DialTimeout("tcp", *addr, probeTimeout)
				if err == nil {
					err = healthz(c, bufio.NewReader(c))
					c.Close()
				}
				if err != nil {
					atomic.AddInt64(&failed, 1)
					continue
				}
				d := time.Since(start)
				mu.Lock()
				lat = append(lat, d)
				mu.Unlock()
			}
		}()
	}
	wg.Wait()
	sort.Slice(lat, func(i, j int) bool { return lat[i] < lat[j] })
	return lat, int(failed)
}

func pct(lat []time.Duration, p float64) time.Duration {
	if len(lat) == 0 {
		return 0
	}
	return lat[int(float64(len(lat)-1)*p)]
}

// The load's connections come from loopback addresses of their own, `per` on each: the server
// caps the connections and the requests in flight of one client address, and the probes'
// address keeps its share. Connection n of a kind comes from 127.0.(first + n/per).1.
func dialFrom(first, per, n int) (net.Conn, error) {
	d := net.Dialer{
		Timeout:   10 * time.Second,
		LocalAddr: &net.TCPAddr{IP: net.IPv4(127, 0, byte(first+n/per), 1)},
	}
	return d.Dial("tcp", *addr)
}

func main() {
	flag.Parse()
	base, baseFailed := measure()

	var held []net.Conn
	var heldMu sync.Mutex
	stop := make(chan struct{})
	var idleOK, slowOpen int64
	var wg sync.WaitGroup
	// Idle connections, opened a batch at a time so that the listen queue keeps up.
	sem := make(chan struct{}, 256)
	for i := 0; i < *idleCount; i++ {
		wg.Add(1)
		sem <- struct{}{}
		go func(i int) {
			defer wg.Done()
			defer func() { <-sem }()
			c, err := dialFrom(1, 256, i)
			if err != nil {
				return
			}
			if healthz(c, bufio.NewReader(c)) != nil {
				c.Close()
				return
			}
			c.SetDeadline(time.Time{})
			atomic.AddInt64(&idleOK, 1)
			heldMu.Lock()
			held = append(held, c)
			heldMu.Unlock()
		}(i)
	}
	wg.Wait()
	var slowWG sync.WaitGroup
	for i := 0; i < *slowCount; i++ {
		slowWG.Add(1)
		go func(i int) {
			defer slowWG.Done()
			for {
				c, err := dialFrom(100, 64, i)
				if err != nil {
					select {
					case <-stop:
						return
					case <-time.After(100 * time.Millisecond):
						continue
					}
				}
				atomic.AddInt64(&slowOpen, 1)
				c.Write([]byte("GET /healthz HTTP/1.1\r\nHost: bench\r\n"))
				alive := true
				for alive {
					select {
					case <-stop:
						c.Close()
						return
					case <-time.After(time.Second):
						_, err := c.Write([]byte(fmt.Sprintf("X-Slow-%d: x\r\n", i)))
						alive = err == nil
					}
				}
				c.Close()
				atomic.AddInt64(&slowOpen, -1)
			}
		}(i)
	}
	// Let the slow headers get going.
	time.Sleep(1500 * time.Millisecond)
	heldAtStart := atomic.LoadInt64(&idleOK)
	slowAtStart := atomic.LoadInt64(&slowOpen)
	loaded, loadedFailed := measure()
	// Idle connections the server closed while the load ran.
	stillIdle := 0
	for _, c := range held {
		c.SetReadDeadline(time.Now().Add(time.Millisecond))
		one := make([]byte, 1)
		_, err := c.Read(one)
		if ne, ok := err.(net.Error); ok && ne.Timeout() {
			stillIdle++
		}
	}
	close(stop)
	slowWG.Wait()
	for _, c := range held {
		c.Close()
	}

	fmt.Printf("Last: %d ruhende Keep-alive-Verbindungen (%d nach der Messung noch offen), %d Slowloris-Verbindungen\n",
		heldAtStart, stillIdle, slowAtStart)
	fmt.Printf("%-12s %10s %10s %14s\n", "GET /healthz", "p50", "p99", "unbeantwortet")
	fmt.Printf("%-12s %10s %10s %14d\n", "ohne Last", pct(base, 0.5).Round(time.Microsecond), pct(base, 0.99).Round(time.Microsecond), baseFailed)
	fmt.Printf("%-12s %10s %10s %14d\n", "mit Last", pct(loaded, 0.5).Round(time.Microsecond), pct(loaded, 0.99).Round(time.Microsecond), loadedFailed)
	ratio := float64(pct(loaded, 0.99)) / float64(pct(base, 0.99))
	fmt.Printf("p99 mit/ohne Last: %.2f (Ziel: höchstens 10)\n", ratio)
	if baseFailed+loadedFailed > 0 || ratio > 10 || heldAtStart < int64(*idleCount) || slowAtStart < int64(*slowCount) {
		fmt.Println("bench/http/stress: Ziel verfehlt")
		os.Exit(1)
	}
}
