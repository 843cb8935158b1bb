// An independent yamux end for our sessions: listens on a loopback port
// (printed as "port N") and serves one yamux session per connection. Each
// stream starts with a u32 BE length; that many bytes are echoed, then the
// stream is closed from this side (a FIN: yamux-js 0.2 sends FIN on close()
// but does not act on the peer's FIN). It pings every second, so a session
// that does not answer pings is dropped.
'use strict';
const net = require('net');
const { Server } = require('yamux-js');

const srv = net.createServer((sock) => {
  const mux = new Server((stream) => {
    let head = Buffer.alloc(0);
    let want = -1;
    let echoed = 0;
    stream.on('data', (d) => {
      if (want < 0) {
        head = Buffer.concat([head, d]);
        if (head.length < 4) return;
        want = head.readUInt32BE(0);
        d = head.subarray(4);
      }
      if (d.length === 0) return;
      stream.write(d);
      echoed += d.length;
      if (echoed >= want) stream.close();
    });
    stream.on('error', () => {});
  }, { enableKeepAlive: true, keepAliveInterval: 1, connectionWriteTimeout: 5, logger: () => {} });
  mux.on('error', (e) => console.log('session error', e && e.message));
  sock.on('error', () => {});
  sock.pipe(mux).pipe(sock);
});
srv.listen(0, '127.0.0.1', () => console.log('port ' + srv.address().port));
