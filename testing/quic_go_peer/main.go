// An independent QUIC peer for our transport's tests, on quic-go: a server
// that echoes every stream, prints its keying-material exporter for each
// connection, prints how each connection ended, and closes a connection
// itself with code 0x77 when a stream asks it to ("close-me"). Datagrams
// are echoed too, and counted ("DATAGRAMS n" once the connection ends).
// The echo server takes 0-RTT: it hands connections out early and prints
// "RESUMED r EARLY e" once each handshake has completed; a stream saying
// "reset-tickets" makes it refuse every ticket issued so far (it answers
// "tickets reset").
//
//	quic_go_peer CERT KEY
//	quic_go_peer CERT KEY doq UPSTREAM [IDLE_MS]
//	quic_go_peer CERT KEY dgram-sink
//	quic_go_peer CERT KEY dgram-send PORT SECONDS SIZE
//	quic_go_peer CERT KEY tuic-token UUIDHEX PASSWORD
//
// prints "PORT n" once it listens on 127.0.0.1, and "ACCEPTED" as it takes
// each connection (one closed before that is never shown). For the benches,
// "dgram-sink" counts the datagrams of each connection ("RECEIVED n" at its
// end) and "dgram-send" sends SIZE-byte datagrams to a sink on PORT for
// SECONDS ("SENT n"). "tuic-token" echoes as the default does and also
// prints "TUICTOKEN hex": the exporter with the 16 raw bytes of UUIDHEX as
// label and PASSWORD as context (the TUIC v5 token). With "doq" it serves DNS
// over QUIC (ALPN "doq") in front of the plain DNS server UPSTREAM
// (host:port), printing "QUERYID n" for each query's wire ID and "DOQ-CLOSED
// n" for each connection a client closes with code n; a few names make it
// misbehave for the client's tests: empty.test. gets a length of 0,
// bye.test. is answered and then the connection closed with DOQ_NO_ERROR,
// silent.test. is never answered, and restart.test. is answered and then
// the server restarts on its port without a word to its clients, who hear
// a stateless reset next ("RESTARTED" once it listens again). IDLE_MS, when
// given, is the server's idle timeout.
package main

import (
	"context"
	"crypto/rand"
	"crypto/tls"
	"encoding/hex"
	"errors"
	"fmt"
	"io"
	"net"
	"os"
	"strconv"
	"strings"
	"sync"
	"time"

	"github.com/lucas-clemente/quic-go"
)

var out sync.Mutex

var tuicLabel, tuicContext []byte

func say(format string, args ...interface{}) {
	out.Lock()
	defer out.Unlock()
	fmt.Printf(format+"\n", args...)
	os.Stdout.Sync()
}

func main() {
	cert, err := tls.LoadX509KeyPair(os.Args[1], os.Args[2])
	if err != nil {
		panic(err)
	}
	if len(os.Args) > 3 && os.Args[3] == "dgram-sink" {
		sinkDatagrams(cert)
		return
	}
	if len(os.Args) > 6 && os.Args[3] == "dgram-send" {
		sendDatagrams(os.Args[4], os.Args[5], os.Args[6])
		return
	}
	if len(os.Args) > 5 && os.Args[3] == "tuic-token" {
		label, err := hex.DecodeString(os.Args[4])
		if err != nil {
			panic(err)
		}
		tuicLabel, tuicContext = label, []byte(os.Args[5])
	}
	if len(os.Args) > 4 && os.Args[3] == "doq" {
		var idle time.Duration
		if len(os.Args) > 5 {
			ms, err := strconv.Atoi(os.Args[5])
			if err != nil {
				panic(err)
			}
			idle = time.Duration(ms) * time.Millisecond
		}
		serveDoQ(cert, os.Args[4], idle)
		return
	}
	conf := &tls.Config{Certificates: []tls.Certificate{cert}, NextProtos: []string{"echo"}}
	resetTickets(conf)
	ln, err := quic.ListenAddrEarly("127.0.0.1:0", conf, &quic.Config{MaxIncomingStreams: 100, EnableDatagrams: true})
	if err != nil {
		panic(err)
	}
	say("PORT %s", ln.Addr().String()[len("127.0.0.1:"):])
	for {
		conn, err := ln.Accept(context.Background())
		if err != nil {
			return
		}
		go serve(conn, conf)
	}
}

// A fresh ticket key: tickets under the old ones no longer resume.
func resetTickets(conf *tls.Config) {
	var key [32]byte
	if _, err := rand.Read(key[:]); err != nil {
		panic(err)
	}
	conf.SetSessionTicketKeys([][32]byte{key})
}

func serve(conn quic.EarlyConnection, conf *tls.Config) {
	say("ACCEPTED")
	go func() {
		select {
		case <-conn.HandshakeComplete().Done():
		case <-conn.Context().Done():
		}
		// A close right behind the client's Finished may end the connection
		// before quic-go marks its handshake complete (that context then
		// never ends), or just after (both have ended and select takes
		// either): whether TLS completed is what counts.
		state := conn.ConnectionState().TLS
		if !state.HandshakeComplete {
			return
		}
		ekm, err := state.ExportKeyingMaterial("EXPORTER-test", []byte("ctx"), 32)
		if err == nil {
			say("EXPORTER %s", hex.EncodeToString(ekm))
		}
		if tuicLabel != nil {
			tok, err := state.ExportKeyingMaterial(string(tuicLabel), tuicContext, 32)
			if err == nil {
				say("TUICTOKEN %s", hex.EncodeToString(tok))
			}
		}
		say("RESUMED %v EARLY %v", state.DidResume, state.Used0RTT)
	}()
	go echoDatagrams(conn)
	for {
		s, err := conn.AcceptStream(context.Background())
		if err != nil {
			var app *quic.ApplicationError
			if errors.As(err, &app) {
				say("CLOSED %d %s", app.ErrorCode, app.ErrorMessage)
			} else {
				say("ENDED %v", err)
			}
			return
		}
		go echo(conn, s, conf)
	}
}

func echo(conn quic.EarlyConnection, s quic.Stream, conf *tls.Config) {
	buf := make([]byte, 65536)
	for {
		n, err := s.Read(buf)
		if n > 0 {
			if string(buf[:n]) == "close-me" {
				// Before the handshake completes an application close goes out
				// as a bare APPLICATION_ERROR, without its code and reason; a
				// stream served early may ask before the client's Finished came.
				select {
				case <-conn.HandshakeComplete().Done():
				case <-conn.Context().Done():
					return
				}
				conn.CloseWithError(0x77, "go says bye")
				return
			}
			if string(buf[:n]) == "reset-tickets" {
				resetTickets(conf)
				s.Write([]byte("tickets reset"))
				s.Close()
				return
			}
			if _, werr := s.Write(buf[:n]); werr != nil {
				return
			}
		}
		if err == io.EOF {
			s.Close()
			return
		}
		if err != nil {
			return
		}
	}
}

func echoDatagrams(conn quic.Connection) {
	n := 0
	for {
		m, err := conn.ReceiveMessage()
		if err != nil {
			say("DATAGRAMS %d", n)
			return
		}
		n++
		conn.SendMessage(m)
	}
}

// Listens on a free loopback port and says which.
func listen(cert tls.Certificate, alpn string, datagrams bool) quic.Listener {
	conf := &tls.Config{Certificates: []tls.Certificate{cert}, NextProtos: []string{alpn}}
	ln, err := quic.ListenAddr("127.0.0.1:0", conf, &quic.Config{MaxIncomingStreams: 100, EnableDatagrams: datagrams})
	if err != nil {
		panic(err)
	}
	say("PORT %s", ln.Addr().String()[len("127.0.0.1:"):])
	return ln
}

// Asked by a restart.test. query: the DoQ server leaves its port and comes back.
var restartDoQ = make(chan struct{}, 1)

func serveDoQ(cert tls.Certificate, upstream string, idle time.Duration) {
	conf := &tls.Config{Certificates: []tls.Certificate{cert}, NextProtos: []string{"doq"}}
	// One reset key for every listener: a restarted server's resets are believed.
	qconf := &quic.Config{MaxIncomingStreams: 100, MaxIdleTimeout: idle, StatelessResetKey: make([]byte, 32)}
	addr := &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1)}
	udp, err := net.ListenUDP("udp", addr)
	if err != nil {
		panic(err)
	}
	addr = udp.LocalAddr().(*net.UDPAddr)
	say("PORT %d", addr.Port)
	for {
		ln, err := quic.Listen(udp, conf, qconf)
		if err != nil {
			panic(err)
		}
		done := make(chan struct{})
		go func() {
			defer close(done)
			for {
				conn, err := ln.Accept(context.Background())
				if err != nil {
					return
				}
				say("CONNECTION")
				go doqConnection(conn, upstream)
			}
		}()
		<-restartDoQ
		// The socket closes under the connections: they end without a
		// close reaching any client.
		udp.Close()
		<-done
		// quic-go lets go of a closed socket's address on its own time.
		time.Sleep(200 * time.Millisecond)
		for i := 0; ; i++ {
			if udp, err = net.ListenUDP("udp", addr); err == nil {
				break
			}
			if i == 50 {
				panic(err)
			}
			time.Sleep(20 * time.Millisecond)
		}
		say("RESTARTED")
	}
}

func doqConnection(conn quic.Connection, upstream string) {
	for {
		s, err := conn.AcceptStream(context.Background())
		if err != nil {
			var app *quic.ApplicationError
			if errors.As(err, &app) && app.Remote {
				say("DOQ-CLOSED %d", app.ErrorCode)
			}
			return
		}
		go doqStream(conn, s, upstream)
	}
}

// The first question's name, lower case, dotted; empty when unreadable.
func questionName(m []byte) string {
	if len(m) < 12 {
		return ""
	}
	var labels []string
	for i := 12; i < len(m); {
		n := int(m[i])
		if n == 0 {
			return strings.ToLower(strings.Join(labels, ".")) + "."
		}
		if n > 63 || i+1+n > len(m) {
			return ""
		}
		labels = append(labels, string(m[i+1:i+1+n]))
		i += 1 + n
	}
	return ""
}

func doqStream(conn quic.Connection, s quic.Stream, upstream string) {
	defer s.Close()
	var l [2]byte
	if _, err := io.ReadFull(s, l[:]); err != nil {
		return
	}
	q := make([]byte, int(l[0])<<8|int(l[1]))
	if _, err := io.ReadFull(s, q); err != nil || len(q) < 12 {
		return
	}
	say("QUERYID %d", int(q[0])<<8|int(q[1]))
	name := questionName(q)
	switch name {
	case "empty.test.":
		s.Write([]byte{0, 0})
		return
	case "silent.test.":
		time.Sleep(30 * time.Second)
		return
	}
	u, err := net.Dial("udp", upstream)
	if err != nil {
		return
	}
	defer u.Close()
	u.SetDeadline(time.Now().Add(5 * time.Second))
	if _, err := u.Write(q); err != nil {
		return
	}
	a := make([]byte, 65535)
	n, err := u.Read(a)
	if err != nil {
		return
	}
	s.Write(append([]byte{byte(n >> 8), byte(n)}, a[:n]...))
	switch name {
	case "bye.test.":
		s.Close()
		time.Sleep(100 * time.Millisecond)
		conn.CloseWithError(0, "")
		say("CLOSED-BY-SERVER")
	case "restart.test.":
		s.Close()
		time.Sleep(100 * time.Millisecond)
		restartDoQ <- struct{}{}
	}
}

func sinkDatagrams(cert tls.Certificate) {
	ln := listen(cert, "dgram", true)
	for {
		conn, err := ln.Accept(context.Background())
		if err != nil {
			return
		}
		go func() {
			n := 0
			for {
				if _, err := conn.ReceiveMessage(); err != nil {
					say("RECEIVED %d", n)
					return
				}
				n++
			}
		}()
	}
}

func sendDatagrams(port, seconds, size string) {
	secs, _ := strconv.Atoi(seconds)
	sz, _ := strconv.Atoi(size)
	conf := &tls.Config{InsecureSkipVerify: true, NextProtos: []string{"dgram"}}
	conn, err := quic.DialAddr("127.0.0.1:"+port, conf, &quic.Config{EnableDatagrams: true})
	if err != nil {
		panic(err)
	}
	msg := make([]byte, sz)
	n := 0
	until := time.Now().Add(time.Duration(secs) * time.Second)
	for time.Now().Before(until) {
		if err := conn.SendMessage(msg); err != nil {
			break
		}
		n++
	}
	time.Sleep(200 * time.Millisecond)
	conn.CloseWithError(0, "")
	say("SENT %d", n)
}
