// The load side of bench/http/hostile: clients that hold a server without doing their part,
// from five loopback addresses (127.0.0.2 to 127.0.0.6), and the latency of new /healthz
// requests from 127.0.0.1 meanwhile beside the same without them. Kinds of clients:
//
//	unread      sends GET -path (with -header lines) -repeat times and never reads
//	slowbody    sends a POST header that announces -body bytes and then one byte a second
//	unfinished  sends a POST header that announces -body bytes and one byte of it, then nothing
//
// A connection the server closes is opened again (-reopen), so that the load stays. Prints
// one line of figures and, with -pid, the server's resident size before, at its peak and
// -after the clients closed. Loopback only; every count and wait is bounded.
package main

import (
	"bufio"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"sort"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"time"
)

var (
	target  = flag.String("addr", "", "server host:port")
	kind    = flag.String("kind", "unread", "unread, slowbody or unfinished")
	count   = flag.Int("n", 1100, "hostile connections")
	path    = flag.String("path", "/", "what the hostile clients ask for")
	headers = flag.String("header", "", "header lines for the hostile requests, separated by |")
	repeat  = flag.Int("repeat", 1, "requests each unread client sends")
	body    = flag.Int("body", 64, "body length the POST clients announce")
	reopen  = flag.Bool("reopen", true, "open a connection again once the server closed it")
	probes  = flag.Int("probes", 100, "/healthz probes per phase")
	probe   = flag.String("probe", "/healthz", "the path of the probes")
	settle  = flag.Duration("settle", 3*time.Second, "time the clients get to reach the server")
	pid     = flag.Int("pid", 0, "server process whose resident size is reported")
	after   = flag.Duration("after", 0, "wait after the clients closed, then report the size")
	limit   = flag.Duration("goal", time.Second, "the longest a probe may take")
	name    = flag.String("name", "", "the name of the figures' line")
)

const probeTimeout = 10 * time.Second

func rssKiB(pid int) int { return status(pid, "VmRSS:") }

// A number of the process's status file.
func status(pid int, field string) int {
	data, err := os.ReadFile(fmt.Sprintf("/proc/%d/status", pid))
	if err != nil {
		return 0
	}
	for _, line := range strings.Split(string(data), "\n") {
		if strings.HasPrefix(line, field) {
			f := strings.Fields(line)
			if len(f) >= 2 {
				v, _ := strconv.Atoi(f[1])
				return v
			}
		}
	}
	return 0
}

// One probe on a fresh connection: its time, or an error.
func healthz() (time.Duration, error) {
	start := time.Now()
	c, err := net.DialTimeout("tcp", *target, probeTimeout)
	if err != nil {
		return 0, err
	}
	defer c.Close()
	c.SetDeadline(time.Now().Add(probeTimeout))
	if _, err := fmt.Fprintf(c, "GET %s HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n", *probe); err != nil {
		return 0, err
	}
	r := bufio.NewReader(c)
	status, err := r.ReadString('\n')
	if err != nil {
		return 0, err
	}
	if !strings.HasPrefix(status, "HTTP/1.1 200") {
		return 0, fmt.Errorf("status %q", strings.TrimSpace(status))
	}
	io.Copy(io.Discard, r)
	return time.Since(start), nil
}

type phase struct {
	times  []time.Duration
	failed int
}

func measure() phase {
	var p phase
	for i := 0; i < *probes; i++ {
		d, err := healthz()
		if err != nil {
			p.failed++
			continue
		}
		p.times = append(p.times, d)
	}
	sort.Slice(p.times, func(i, j int) bool { return p.times[i] < p.times[j] })
	return p
}

func (p phase) at(q float64) time.Duration {
	if len(p.times) == 0 {
		return 0
	}
	i := int(q * float64(len(p.times)-1))
	return p.times[i]
}

func (p phase) longest() time.Duration {
	if len(p.times) == 0 {
		return 0
	}
	return p.times[len(p.times)-1]
}

func ms(d time.Duration) string { return fmt.Sprintf("%.1f", float64(d.Microseconds())/1000) }

// The hostile clients; stop ends them all.
type load struct {
	stop   chan struct{}
	wg     sync.WaitGroup
	opened atomic.Int64
	mu     sync.Mutex
	conns  map[net.Conn]bool
}

func (l *load) dial(i int) net.Conn {
	local := &net.TCPAddr{IP: net.IPv4(127, 0, 0, byte(2+i%5))}
	d := net.Dialer{LocalAddr: local, Timeout: probeTimeout}
	c, err := d.Dial("tcp", *target)
	if err != nil {
		return nil
	}
	// A small receive buffer, so that what the client does not read stays with the server.
	if t, ok := c.(*net.TCPConn); ok {
		t.SetReadBuffer(4096)
	}
	l.opened.Add(1)
	l.mu.Lock()
	l.conns[c] = true
	l.mu.Unlock()
	return c
}

func (l *load) forget(c net.Conn) {
	l.mu.Lock()
	delete(l.conns, c)
	l.mu.Unlock()
	c.Close()
}

func (l *load) stopped(d time.Duration) bool {
	select {
	case <-l.stop:
		return true
	case <-time.After(d):
		return false
	}
}

// Runs one hostile client until stop; a connection the server ends is opened again.
func (l *load) client(i int) {
	defer l.wg.Done()
	extra := ""
	if *headers != "" {
		extra = strings.ReplaceAll(*headers, "|", "\r\n") + "\r\n"
	}
	for {
		c := l.dial(i)
		if c == nil {
			if l.stopped(time.Second) {
				return
			}
			continue
		}
		closed := make(chan struct{})
		go func() {
			// A POST client learns of its end by reading the server's last words; an
			// unread client reads nothing and holds its connection until the end.
			if *kind != "unread" {
				io.Copy(io.Discard, c)
			} else {
				<-l.stop
			}
			close(closed)
		}()
		switch *kind {
		case "unread":
			req := fmt.Sprintf("GET %s HTTP/1.1\r\nHost: bench\r\n%s\r\n", *path, extra)
			c.Write([]byte(strings.Repeat(req, *repeat)))
		case "slowbody", "unfinished":
			fmt.Fprintf(c, "POST %s HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n%sContent-Length: %d\r\n\r\n{",
				*path, extra, *body)
		}
		sent := 1
	wait:
		for {
			select {
			case <-l.stop:
				l.forget(c)
				return
			case <-closed:
				break wait
			case <-time.After(time.Second):
				if *kind == "slowbody" && sent < *body-1 {
					c.Write([]byte(" "))
					sent++
				}
			}
		}
		l.forget(c)
		if !*reopen {
			<-l.stop
			return
		}
	}
}

func main() {
	flag.Parse()
	if *target == "" {
		fmt.Fprintln(os.Stderr, "hostile: -addr fehlt")
		os.Exit(2)
	}
	rest := 0
	if *pid != 0 {
		rest = rssKiB(*pid)
	}
	ref := measure()
	l := &load{stop: make(chan struct{}), conns: map[net.Conn]bool{}}
	for i := 0; i < *count; i++ {
		l.wg.Add(1)
		go l.client(i)
	}
	peak, threads := 0, 0
	sampling := make(chan struct{})
	var sampler sync.WaitGroup
	if *pid != 0 {
		sampler.Add(1)
		go func() {
			defer sampler.Done()
			for {
				if v := rssKiB(*pid); v > peak {
					peak = v
				}
				if v := status(*pid, "Threads:"); v > threads {
					threads = v
				}
				select {
				case <-sampling:
					return
				case <-time.After(20 * time.Millisecond):
				}
			}
		}()
	}
	time.Sleep(*settle)
	l.mu.Lock()
	held := len(l.conns)
	l.mu.Unlock()
	loaded := measure()
	close(l.stop)
	l.wg.Wait()
	close(sampling)
	sampler.Wait()
	ratio := 0.0
	if ref.at(0.99) > 0 {
		ratio = float64(loaded.at(0.99)) / float64(ref.at(0.99))
	}
	line := fmt.Sprintf("%s: %d %s-Verbindungen (%d gehalten, %d geöffnet); /healthz allein p50 %s ms p99 %s ms; daneben p50 %s ms p99 %s ms (%.2f× allein) längste %s ms, %d von %d beantwortet",
		*name, *count, *kind, held, l.opened.Load(), ms(ref.at(0.5)), ms(ref.at(0.99)),
		ms(loaded.at(0.5)), ms(loaded.at(0.99)), ratio, ms(loaded.longest()), len(loaded.times), *probes)
	if *pid != 0 {
		line += fmt.Sprintf("; Threads höchstens %d; RSS in Ruhe %d MiB, Spitze %d MiB", threads, rest>>10, peak>>10)
	}
	ok := ref.failed == 0 && loaded.failed == 0 && loaded.longest() <= *limit
	if *pid != 0 && *after > 0 {
		time.Sleep(*after)
		now := rssKiB(*pid)
		line += fmt.Sprintf(", %s danach %d MiB (%.2f× Ruhe)", *after, now>>10, float64(now)/float64(rest))
		if now > 2*rest {
			ok = false
		}
	}
	fmt.Println(line)
	if !ok {
		fmt.Println("  Ziel verfehlt: jede /healthz-Antwort innerhalb", *limit, "(und RSS danach ≤ 2× Ruhe)")
		os.Exit(1)
	}
}
