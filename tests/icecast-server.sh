#!/usr/bin/env bash
# A throwaway Icecast server for the tests, on 127.0.0.1 at a free port, with
# silence from ffmpeg on the mounts /live and /utf8.
#   icecast-server.sh start DIR    configuration, logs, pids and port file under DIR
#   icecast-server.sh stop DIR
set -euo pipefail
action="$1"
dir="$2"
source_password='Src-p4ss'

stop() {
    for pidfile in "$dir"/*.pid; do
        [[ -f "$pidfile" ]] && kill "$(cat "$pidfile")" 2>/dev/null || true
    done
    [[ -f "$dir/logdir" ]] && rm -rf "$(cat "$dir/logdir")" || true
}

launch() {
    local port="$1" logdir="$2" security=""
    # Icecast refuses to run as root unless it changes owner.
    [[ $(id -u) -eq 0 ]] && security="<security><chroot>0</chroot><changeowner><user>nobody</user><group>nogroup</group></changeowner></security>"
    cat > "$dir/icecast.xml" <<XML
<icecast>
  <limits><sources>4</sources></limits>
  <authentication>
    <source-password>$source_password</source-password>
    <admin-user>admin</admin-user>
    <admin-password>Adm-p4ss</admin-password>
  </authentication>
  <hostname>127.0.0.1</hostname>
  <listen-socket><port>$port</port><bind-address>127.0.0.1</bind-address></listen-socket>
  <paths>
    <basedir>/usr/share/icecast2</basedir>
    <logdir>$logdir</logdir>
    <webroot>/usr/share/icecast2/web</webroot>
    <adminroot>/usr/share/icecast2/admin</adminroot>
  </paths>
  <logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog><loglevel>3</loglevel></logging>
  $security
</icecast>
XML
    icecast2 -c "$dir/icecast.xml" >"$dir/icecast.out" 2>&1 &
    echo $! > "$dir/icecast.pid"
    for _ in $(seq 1 100); do
        curl -sf --max-time 2 "http://127.0.0.1:$port/status-json.xsl" >/dev/null && return 0
        kill -0 "$(cat "$dir/icecast.pid")" 2>/dev/null || return 1
        sleep 0.1
    done
    kill "$(cat "$dir/icecast.pid")" 2>/dev/null || true
    return 1
}

start() {
    rm -rf "$dir"
    mkdir -p "$dir"
    # Icecast writes its logs as nobody, who may not reach into this tree.
    local logdir
    logdir="$(mktemp -d /tmp/quaverlink-icecast-XXXXXX)"
    chmod 0777 "$logdir"
    echo "$logdir" > "$dir/logdir"
    local port=""
    # A port may be taken by the time Icecast binds it: then another one.
    for _ in 1 2 3 4 5; do
        port=$((20000 + RANDOM % 30000))
        launch "$port" "$logdir" && break
        port=""
    done
    if [[ -z "$port" ]]; then
        echo "Icecast did not start:" >&2
        cat "$dir/icecast.out" "$logdir/error.log" >&2 || true
        stop
        exit 1
    fi
    for mount in live utf8; do
        ffmpeg -nostdin -loglevel error -re -f lavfi -i anullsrc=r=22050:cl=mono -c:a libmp3lame -b:a 32k \
            -content_type audio/mpeg -f mp3 "icecast://source:$source_password@127.0.0.1:$port/$mount" \
            >"$dir/ffmpeg-$mount.out" 2>&1 &
        echo $! > "$dir/ffmpeg-$mount.pid"
    done
    for _ in $(seq 1 100); do
        if [[ $(curl -sf --max-time 2 "http://127.0.0.1:$port/status-json.xsl" | grep -o '"listenurl"' | wc -l) -eq 2 ]]; then
            echo "$port" > "$dir/port"
            echo "Icecast for the tests is listening on 127.0.0.1:$port with /live and /utf8"
            return 0
        fi
        sleep 0.1
    done
    echo "Icecast or its sources did not start:" >&2
    cat "$dir"/*.out "$logdir/error.log" >&2 || true
    stop
    exit 1
}

case "$action" in
    start) start ;;
    stop) stop; rm -rf "$dir" ;;
    *) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac
