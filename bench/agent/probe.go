// The save side of bench/agent/run: while the server saves its store on its own clock, one
// client asks GET /healthz again and again and another posts a computer's report every few
// milliseconds, each on its own kept-alive connection. A save is seen when the data file is
// replaced; a request counts as during a save when it overlaps the span of one save (-save,
// as the store's first save took) before that moment, with half as much again to spare. The
// waits during saves are printed beside those outside them, which show the machine's own
// stalls. Loopback only; every wait is bounded.
package main

import (
	"bufio"
	"bytes"
	"flag"
	"fmt"
	"io"
	"net/http"
	"os"
	"sort"
	"strings"
	"sync"
	"syscall"
	"time"
)

var addr = flag.String("addr", "", "server host:port")
var devices = flag.String("devices", "", "file of \"id token\" lines")
var bodyFile = flag.String("body", "", "the report to post")
var dataFile = flag.String("data", "", "the data file whose replacement marks a save")
var span = flag.Duration("for", 25*time.Second, "how long to probe")
var saveTime = flag.Duration("save", time.Second, "how long one save takes")

const requestTimeout = 10 * time.Second

type request struct {
	start, end time.Time
}

type waits struct {
	name string
	all  []request
	err  error
}

func summary(label string, d []time.Duration) string {
	sort.Slice(d, func(i, j int) bool { return d[i] < d[j] })
	n := len(d)
	if n == 0 {
		return fmt.Sprintf("%-22s      0 requests", label)
	}
	ms := func(d time.Duration) float64 { return float64(d.Microseconds()) / 1000 }
	return fmt.Sprintf("%-22s %6d requests  p50 %7.2f ms  p99 %7.2f ms  longest %7.2f ms", label,
		n, ms(d[n/2]), ms(d[n*99/100]), ms(d[n-1]))
}

// The waits during the saves that ended at `saved`, and the others.
func (w *waits) lines(saved []time.Time) string {
	var during, outside []time.Duration
	spare := *saveTime * 3 / 2
	for _, r := range w.all {
		in := false
		for _, s := range saved {
			if r.end.After(s.Add(-spare)) && r.start.Before(s) {
				in = true
				break
			}
		}
		if in {
			during = append(during, r.end.Sub(r.start))
		} else {
			outside = append(outside, r.end.Sub(r.start))
		}
	}
	return summary(w.name+", saving", during) + "\n" + summary(w.name+", otherwise", outside)
}

// Asks again and again until the end, pausing between requests; a failure ends the loop.
func probe(w *waits, end time.Time, pause time.Duration, ask func(*http.Client) error) {
	client := &http.Client{
		Timeout:   requestTimeout,
		Transport: &http.Transport{MaxIdleConnsPerHost: 1, DisableCompression: true},
	}
	for time.Now().Before(end) {
		t0 := time.Now()
		if err := ask(client); err != nil {
			w.err = err
			return
		}
		w.all = append(w.all, request{t0, time.Now()})
		time.Sleep(pause)
	}
}

func answered(resp *http.Response, err error) error {
	if err != nil {
		return err
	}
	defer resp.Body.Close()
	io.Copy(io.Discard, resp.Body)
	if resp.StatusCode != http.StatusOK {
		return fmt.Errorf("status %d", resp.StatusCode)
	}
	return nil
}

// The identity of the data file: a save renames a new file over it.
func fileID(path string) (uint64, bool) {
	var st syscall.Stat_t
	if syscall.Stat(path, &st) != nil {
		return 0, false
	}
	return st.Ino, true
}

func main() {
	flag.Parse()
	body, err := os.ReadFile(*bodyFile)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	f, err := os.Open(*devices)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	var ids, tokens []string
	sc := bufio.NewScanner(f)
	for sc.Scan() {
		if parts := strings.Fields(sc.Text()); len(parts) == 2 {
			ids = append(ids, parts[0])
			tokens = append(tokens, parts[1])
		}
	}
	f.Close()
	if len(ids) == 0 {
		fmt.Fprintln(os.Stderr, "probe: no devices")
		os.Exit(1)
	}

	end := time.Now().Add(*span)
	health := &waits{name: "GET /healthz"}
	report := &waits{name: "POST report"}
	var saved []time.Time
	var wg sync.WaitGroup
	wg.Add(3)
	go func() {
		defer wg.Done()
		probe(health, end, time.Millisecond, func(c *http.Client) error {
			return answered(c.Get("http://" + *addr + "/healthz"))
		})
	}()
	go func() {
		defer wg.Done()
		next := 0
		probe(report, end, 5*time.Millisecond, func(c *http.Client) error {
			req, _ := http.NewRequest("POST", "http://"+*addr+"/agent/report", bytes.NewReader(body))
			req.Header.Set("Content-Type", "application/json")
			req.Header.Set("X-Device-ID", ids[next])
			req.Header.Set("Authorization", "Bearer "+tokens[next])
			next = (next + 1) % len(ids)
			return answered(c.Do(req))
		})
	}()
	go func() {
		defer wg.Done()
		last, _ := fileID(*dataFile)
		for time.Now().Before(end) {
			time.Sleep(5 * time.Millisecond)
			if id, ok := fileID(*dataFile); ok && id != last {
				saved = append(saved, time.Now())
				last = id
			}
		}
	}()
	wg.Wait()

	fmt.Printf("%d saves in %s, each about %s\n", len(saved), span.String(), saveTime.String())
	fmt.Println(health.lines(saved))
	fmt.Println(report.lines(saved))
	for _, w := range []*waits{health, report} {
		if w.err != nil {
			fmt.Fprintf(os.Stderr, "probe: %s: %v\n", w.name, w.err)
			os.Exit(1)
		}
	}
	if len(saved) == 0 {
		fmt.Fprintln(os.Stderr, "probe: the server saved nothing meanwhile")
		os.Exit(1)
	}
}
