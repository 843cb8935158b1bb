// An independent QUIC peer for our transport's tests, on quic-go: a server
// that echoes every stream, prints its keying-material exporter for each
// connection, prints how each connection ended, and closes a connection
// itself with code 0x77 when a stream asks it to ("close-me"). Datagrams
// are echoed too, and counted ("DATAGRAMS n" once the connection ends).
//
//	quic_go_peer CERT KEY
//
// prints "PORT n" once it listens on 127.0.0.1.
package main

import (
	"context"
	"crypto/tls"
	"encoding/hex"
	"errors"
	"fmt"
	"io"
	"os"
	"sync"

	"github.com/lucas-clemente/quic-go"
)

var out sync.Mutex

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
	conf := &tls.Config{Certificates: []tls.Certificate{cert}, NextProtos: []string{"echo"}}
	ln, err := quic.ListenAddr("127.0.0.1:0", conf, &quic.Config{MaxIncomingStreams: 100, EnableDatagrams: true})
	if err != nil {
		panic(err)
	}
	say("PORT %s", ln.Addr().String()[len("127.0.0.1:"):])
	for {
		conn, err := ln.Accept(context.Background())
		if err != nil {
			return
		}
		go serve(conn)
	}
}

func serve(conn quic.Connection) {
	state := conn.ConnectionState().TLS
	ekm, err := state.ExportKeyingMaterial("EXPORTER-test", []byte("ctx"), 32)
	if err == nil {
		say("EXPORTER %s", hex.EncodeToString(ekm))
	}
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
		go echo(conn, s)
	}
}

func echo(conn quic.Connection, s quic.Stream) {
	buf := make([]byte, 65536)
	for {
		n, err := s.Read(buf)
		if n > 0 {
			if string(buf[:n]) == "close-me" {
				conn.CloseWithError(0x77, "go says bye")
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
