#!/usr/bin/env bash
# clockreader-cli push against a real PostgreSQL 15 started here:
#   push_test.sh CASE PROGRAM_DIR CENTRAL_MD
# Stores are collected from clocksim by download --new, and made larger
# where a case needs a push that lasts (the records of further laps, added
# to the store with sqlite3). Every case checks that the central database
# holds each record of each store exactly once, with its exact line.
set -uo pipefail
case_name=$1
bin=$2
central_md=$3
# shellcheck source=../support/pgserver.sh
source "$(dirname "$0")/../support/pgserver.sh"

work=$(mktemp -d /tmp/push-test-XXXXXX)
chmod 755 "$work"
cd "$work" || exit 1
sims=()
cleanup() {
  for pid in "${sims[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  pg_remove
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "push_test $case_name: $*" >&2
  [ -n "${PGDIR:-}" ] && tail -n 5 "$PGDIR/server.log" >&2
  exit 1
}
cli() { "$bin/clockreader-cli" "$@"; }
export PGPASSFILE=$work/pgpass

# A simulated clock at COMn, made with clocksim's OPTIONS.
clock() {
  local port=$1
  shift
  "$bin/clocksim" "$@" --link "$work/ports/$port" >/dev/null 2>&1 &
  sims+=($!)
  for _ in $(seq 100); do [ -e "$work/ports/$port" ] && break; sleep 0.05; done
}
# A store in $work/NAME collected from a simulated clock of RECORDS records
# at COMn (made when none is there); further options go to download --new.
collect() {
  local name=$1 port=$2 records=$3
  shift 3
  [ -e "$work/ports/$port" ] || clock "$port" --records "$records"
  cli download --new --out "$work/$name" --ports-dir "$work/ports" --port "$port" "$@" >"$work/$name.log" 2>&1 ||
    fail "download --new into $name: $(tail -n 3 "$work/$name.log")"
}
# The store's records again on LAPS further laps, as if read later. sqlite3
# cannot sum the rows it adds: the store becomes one of a release before
# record checksums, which push reads as it is.
add_laps() {
  sqlite3 "$work/$1/Punches.db" "ALTER TABLE record DROP COLUMN checksum;
    WITH RECURSIVE lap(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM lap WHERE k < $2)
    INSERT INTO record (segment_id, clock_id, serial, flagged, raw, line)
    SELECT segment_id, clock_id, serial + 253579 * k, flagged, raw, line FROM record, lap"
}
uri() { echo "postgresql://postgres@127.0.0.1:$PGPORT/${1:-postgres}"; }
password_file() { echo "127.0.0.1:$PGPORT:*:postgres:$pg_password" >"$PGPASSFILE" && chmod 600 "$PGPASSFILE"; }
# Waits until a session holds clockreader.record locked, which psql on a
# busy machine may take seconds to do.
record_locked() {
  for _ in $(seq 400); do
    [ "$(pg_sql "SELECT count(*) FROM pg_locks WHERE relation = 'clockreader.record'::regclass
                   AND mode = 'AccessExclusiveLock' AND granted")" = 1 ] && return
    sleep 0.05
  done
}
holds() { pg_holds "$work/$1/Punches.db" || fail "the central records of $1 are not its records once each"; }

case $case_name in
database_only)
  # A site whose publication is off publishes no file, and its push still
  # sends every record it collected.
  pg_start && password_file || fail "no server"
  mkdir a && cli site --out a --publication off >"$work/site.log" 2>&1 || fail "publication off: $(cat "$work/site.log")"
  collect a COM1 500 --push "$(uri)"
  holds a
  [ -z "$(find a -name 'Dump-*' -o -name 'BadRecs-*')" ] || fail "files were published while publication was off"
  ;;
exactly_once)
  # Pushed at the end of a collection, pushed again, then a bigger store
  # pushed with 20 kills at random instants, then once whole.
  pg_start && password_file || fail "no server"
  collect a COM1 2000 --push "$(uri)" --site-name Tehran
  holds a
  cli push --out a --to "$(uri)" 2>&1 | grep -q "nothing new to push" || fail "a second push sent records again"
  collect b COM1 2000 --site-name Shiraz
  add_laps b 100
  for _ in $(seq 20); do
    # The program itself in the background: $! of a function is its subshell.
    "$bin/clockreader-cli" push --out b --to "$(uri)" >/dev/null 2>&1 &
    sleep "$(printf '0.%03d' $((RANDOM % 150)))"
    kill -9 $! 2>/dev/null
    wait $! 2>/dev/null
  done
  cli push --out b --to "$(uri)" >"$work/push.log" 2>&1 || fail "the push after the kills: $(cat "$work/push.log")"
  holds a
  holds b
  # Commits the store never noted (a push killed between the two), over
  # rows partly lost centrally: the held ones are passed over, batch by
  # batch, and the lost ones come back, the wholly lost laps at COPY speed.
  sqlite3 b/Punches.db "DELETE FROM central"
  lost=$(pg_sql "WITH gone AS (DELETE FROM clockreader.record WHERE site = '$(sqlite3 b/Punches.db "SELECT identity FROM store")'
                   AND (lap >= 90 OR position % 997 = 0) RETURNING 1)
                 SELECT count(*) FROM gone")
  cli push --out b --to "$(uri)" >"$work/push.log" 2>&1 || fail "the push after lost notes: $(cat "$work/push.log")"
  grep -q ", $lost of them new there" "$work/push.log" || fail "not the $lost lost rows again: $(cat "$work/push.log")"
  holds b
  [ "$(pg_sql "SELECT string_agg(DISTINCT site, ',' ORDER BY site) FROM clockreader.punches")" = Shiraz,Tehran ] ||
    fail "the sites are not named as --site-name said"
  # Payroll's daily view agrees with the daily export of the store.
  diff <(cli export --out a --format daily | tail -n +2 | tr -d '\r' | sort) \
    <(pg_sql "SELECT concat_ws(',', site, card, day, to_char(first, 'HH24:MI'), to_char(last, 'HH24:MI'), punches)
              FROM clockreader.daily WHERE site = 'Tehran'" | sort) >/dev/null ||
    fail "the central daily view differs from export --format daily"
  ;;
server_stops)
  # A push ended before its last record. Stopped by SIGTERM while its first
  # batch waits on a lock: it ends after that batch with 143, not as
  # complete. A COMMIT the server fails (a deferred constraint trigger)
  # fails the push and leaves the acknowledgement where it was, which one
  # noted before the COMMIT would move. The server stopped at once
  # mid-push: the push fails with a status of its own naming the server;
  # started again, the next push completes.
  pg_start && password_file || fail "no server"
  collect a COM1 2000
  add_laps a 40
  pg_sql "$(cli push --schema-sql)" >/dev/null || fail "the SQL of push --schema-sql does not run"
  psql -X -q -h "$PGDIR" -p "$PGPORT" -U postgres -c \
    "BEGIN; LOCK clockreader.record; SELECT pg_sleep(60)" >/dev/null 2>&1 &
  locker=$!
  record_locked
  "$bin/clockreader-cli" push --out a --to "$(uri)" >"$work/push.log" 2>&1 &
  pusher=$!
  for _ in $(seq 400); do
    [ "$(pg_sql "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'clockreader-cli'
                   AND wait_event_type = 'Lock'")" = 1 ] && break
    sleep 0.05
  done
  kill -TERM $pusher
  pg_sql "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query LIKE '%pg_sleep(60)%'
            AND pid <> pg_backend_pid()" >/dev/null
  wait $pusher
  status=$?
  wait $locker
  [ $status = 143 ] || fail "a push stopped by SIGTERM exited $status, not 143: $(cat "$work/push.log")"
  [ "$(sqlite3 a/Punches.db "SELECT pushed_through FROM central")" = 10000 ] ||
    fail "the stopped push did not acknowledge its one batch (10000)"
  pg_sql "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS
            \$\$BEGIN RAISE EXCEPTION 'refused at commit'; END\$\$;
          CREATE CONSTRAINT TRIGGER refuse AFTER INSERT ON clockreader.record
            DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION refuse()"
  cli push --out a --to "$(uri)" >"$work/push.log" 2>&1
  status=$?
  [ $status = 7 ] || fail "a push whose COMMIT failed exited $status, not 7: $(cat "$work/push.log")"
  grep -q "refused at commit" "$work/push.log" || fail "the failed COMMIT is not named: $(cat "$work/push.log")"
  [ "$(sqlite3 a/Punches.db "SELECT pushed_through FROM central")" = 10000 ] ||
    fail "a COMMIT the server failed moved the acknowledgement"
  # Neither push got to its last records: the clocks' state is not there.
  [ "$(pg_sql "SELECT count(*) FROM clockreader.clock_health")" = 0 ] ||
    fail "a stopped or failed push sent the clocks' state ahead of its records"
  pg_sql "DROP TRIGGER refuse ON clockreader.record"
  cli push --out a --to "$(uri)" >"$work/push.log" 2>&1 &
  sleep 0.5
  pg_stop immediate
  wait $!
  status=$?
  [ $status = 7 ] || [ $status = 0 ] || fail "a push whose server stopped exited $status"
  [ $status = 0 ] || grep -q "central database 127.0.0.1:$PGPORT/postgres" "$work/push.log" ||
    fail "the failure does not name the server: $(cat "$work/push.log")"
  pg_again
  cli push --out a --to "$(uri)" >"$work/push.log" 2>&1 || fail "the push after the restart: $(cat "$work/push.log")"
  holds a
  ;;
two_sites)
  # Two stores of the same clock's records push at the same moment into a
  # database without the schema, one of them twice at once (two scheduled
  # pushes overlapping): the schema is made once, each record kept once,
  # the two stores apart.
  pg_start && password_file || fail "no server"
  collect a COM1 2000
  collect b COM1 2000
  add_laps a 5
  add_laps b 5
  cli push --out a --to "$(uri)" >"$work/a.push" 2>&1 &
  again=$!
  cli push --out a --to "$(uri)" >"$work/a2.push" 2>&1 &
  cli push --out b --to "$(uri)" >"$work/b.push" 2>&1 || fail "push b: $(cat "$work/b.push")"
  wait $! || fail "the second push of a: $(cat "$work/a2.push")"
  wait $again || fail "push a: $(cat "$work/a.push")"
  holds a
  holds b
  [ "$(grep -l "made the schema" "$work"/*.push | wc -l)" = 1 ] || fail "the schema was not made once"
  ;;
relayout)
  # Records pushed in the wrong layout are put right centrally too: after
  # relayout --push the central lines, cards and days are the store's, and
  # daily counts every punch again. Catches a correction that mends only the
  # local store, or one that leaves the central fields of the old line.
  pg_start && password_file || fail "no server"
  clock COM1 --records 300 --layout vireo
  collect a COM1 300 --vireo
  cli push --out a --to "$(uri)" >"$work/push" 2>&1 || fail "push: $(cat "$work/push")"
  punches=$(pg_sql "SELECT sum(punches) FROM clockreader.daily")
  for layout in standard vireo; do
    cli relayout --out a --port COM1 --clock 1 --layout $layout --push "$(uri)" >"$work/relayout" 2>&1 ||
      fail "relayout $layout: $(cat "$work/relayout")"
    grep -q "300 rows corrected" "$work/relayout" || fail "relayout $layout: $(cat "$work/relayout")"
    holds a
  done
  # A central row of other bytes under a record's key is another record's:
  # the correction leaves it as it is.
  read -r clock serial < <(sqlite3 -separator ' ' a/Punches.db "SELECT clock_id, serial FROM record WHERE id = 1")
  pg_sql "UPDATE clockreader.record SET raw = raw || 'x' WHERE clock = $clock AND lap = $((serial / 253579))
            AND position = $((serial % 253579))"
  for layout in standard vireo; do
    cli relayout --out a --port COM1 --clock 1 --layout $layout --push "$(uri)" >"$work/relayout" 2>&1 ||
      fail "relayout $layout: $(cat "$work/relayout")"
    grep -q "299 rows corrected" "$work/relayout" || fail "a row of other bytes was corrected: $(cat "$work/relayout")"
  done
  [ "$punches" -gt 0 ] && [ "$(pg_sql "SELECT sum(punches) FROM clockreader.daily")" = "$punches" ] ||
    fail "daily does not count every punch again"
  ;;
refusals)
  # What a push must refuse or fail with, never showing the password.
  pg_start && password_file || fail "no server"
  collect a COM1 200
  secret=Pa55-w0rd-never-shown
  down=$(free_port)
  expect() { # STATUS TEXT ARGS...: exits STATUS and says TEXT, without the password
    local want=$1 text=$2 status
    shift 2
    cli push --out "$work/a" --status-file "$work/status.json" "$@" >"$work/out" 2>&1
    status=$?
    [ $status = "$want" ] || fail "push $* exited $status, not $want: $(cat "$work/out")"
    grep -qF -- "$text" "$work/out" || fail "push $* does not say '$text': $(cat "$work/out")"
    grep -q "\"exit_status\": $want" "$work/status.json" || fail "push $* left no status of its run"
    ! grep -qF "$secret" "$work/out" "$work/status.json" || fail "push $* printed the password"
  }
  expect 2 "postgresql://postgres:***@127.0.0.1/postgres?colour=red" --to "postgresql://postgres:$secret@127.0.0.1/postgres?colour=red"
  expect 2 "missing \"=\"" --to "host=127.0.0.1 password=$secret junk"
  expect 7 "127.0.0.1:$down/postgres: cannot connect" --to "postgresql://postgres:$secret@127.0.0.1:$down/postgres"
  expect 7 "password authentication failed" --to "postgresql://postgres:$secret@127.0.0.1:$PGPORT/postgres"
  expect 7 "cannot connect" --to "host=127.0.0.1 port=$PGPORT dbname=nowhere user=postgres password=$secret"
  # Passwords of characters a URI or libpq reads in its own ways: as written,
  # percent-encoded, and under a key libpq decodes (on main shown as given).
  secret='p?a#s&s@w%rd'
  expect 7 "password authentication failed" --to "host=127.0.0.1 port=$PGPORT user=postgres password='$secret'"
  expect 2 "postgresql://postgres:***@127.0.0.1" --to "postgresql://postgres:$secret@127.0.0.1:$PGPORT/postgres"
  secret='p%3Fa%23s%26s%40w%25rd'
  expect 7 "password authentication failed" --to "postgresql://postgres:$secret@127.0.0.1:$PGPORT/postgres"
  expect 7 "password authentication failed" --to "postgresql://127.0.0.1:$PGPORT/postgres?user=postgres&pass%77ord=$secret"
  # An "@" not encoded in a URI's password: libpq takes the rest for the
  # server's name, which main showed in its messages; refused instead. A part
  # of the password libpq quotes, from its first character on, is masked too.
  secret=w0rd-never-shown
  expect 2 'write each "@" of a password as %40' --to "postgresql://postgres:Pa55@$secret@127.0.0.1:$PGPORT/postgres"
  secret=%zzNever-shown
  expect 2 "invalid percent-encoded token" --to "postgresql://postgres:$secret@word@127.0.0.1:$PGPORT/postgres"
  secret=Pa55-w0rd-never-shown
  # A statement that waits on a lock ends within --timeout.
  cli push --out "$work/a" --to "$(uri)" >/dev/null 2>&1 || fail "the first push failed"
  sqlite3 "$work/a/Punches.db" "DELETE FROM central"
  psql -X -q -h "$PGDIR" -p "$PGPORT" -U postgres -c \
    "BEGIN; LOCK clockreader.record; SELECT pg_sleep(20)" >/dev/null 2>&1 &
  locker=$!
  record_locked
  expect 7 "statement timeout" --to "$(uri)" --timeout 2
  kill $locker
  # What the connection text sets wins over the program's own settings
  # (caught: ours given after it).
  expect 7 "read-only transaction" --to "$(uri)?options=-c%20default_transaction_read_only%3Don"
  # A schema of a newer version, another program's, or made again.
  pg_sql "UPDATE clockreader.about SET version = 99"
  expect 2 "of version 99" --to "$(uri)"
  pg_sql "DROP SCHEMA clockreader CASCADE; CREATE SCHEMA clockreader; CREATE TABLE clockreader.about (x int)"
  expect 2 "another program" --to "$(uri)"
  [ "$(pg_sql "SELECT count(*) FROM pg_tables WHERE schemaname = 'clockreader'")" = 1 ] ||
    fail "a refused push changed the schema"
  pg_sql "DROP SCHEMA clockreader CASCADE"
  expect 0 "200 records pushed" --to "$(uri)"
  holds a
  ;;
collector_tls)
  # The DBA's SQL of the documentation, then pushes as the collector role
  # it makes, over TLS checked against the test's own CA.
  pg_start ssl || fail "no server"
  password_file
  pg_sql "$(cli push --schema-sql)" >/dev/null || fail "the SQL of push --schema-sql does not run"
  pg_sql "$(awk '/^```sql$/ {inside = 1; next} /^```/ {inside = 0} inside' "$central_md")" >/dev/null ||
    fail "the SQL of $central_md does not run"
  pg_sql "ALTER ROLE collector PASSWORD 'c0llect'"
  echo "localhost:$PGPORT:*:collector:c0llect" >>"$PGPASSFILE"
  collect a COM1 2000
  tls="postgresql://collector@localhost:$PGPORT/postgres?sslmode=verify-full&sslrootcert=$PGDIR/ca.crt"
  cli push --out a --to "$tls" >"$work/out" 2>&1 || fail "push as collector over TLS: $(cat "$work/out")"
  holds a
  ! psql -X -h localhost -p "$PGPORT" -U collector -d postgres -c "DELETE FROM clockreader.record" \
    >/dev/null 2>&1 || fail "the collector may delete records"
  cli push --out a --to "${tls%ca.crt}server.crt" >"$work/out" 2>&1
  [ $? = 7 ] || fail "a push that cannot check the server's certificate did not fail: $(cat "$work/out")"
  ;;
copied_store)
  # A second branch set up by copying the first one's folder, each then
  # collecting a clock of its own: both stores hold a clock 2 under one
  # site, with other records. The copy is refused before it sends anything
  # (on main it sent them and the central database silently dropped them);
  # given its own identity, it pushes as a new site what it collected since
  # the copy, the original is untouched, and no record of either is lost.
  # The copy is made while the original's last records wait for their
  # push: what the copy acknowledged does not tell where its own begin.
  pg_start && password_file || fail "no server"
  collect a COM1 500 --site-name Tehran --push "$(uri)"
  clock COM2 --records 300 --seed 2
  clock COM3 --records 300 --seed 3
  collect a COM2 300
  cp -a a b
  copied=$(sqlite3 b/Punches.db "SELECT max(id) FROM record")
  cli push --out a --to "$(uri)" >"$work/push.log" 2>&1 || fail "the original's push: $(cat "$work/push.log")"
  collect b COM3 300
  before=$(pg_sql "SELECT count(*) FROM clockreader.record")
  cli push --out b --to "$(uri)" >"$work/push.log" 2>&1
  status=$?
  [ $status = 2 ] || fail "the push of a copied store exited $status, not 2: $(cat "$work/push.log")"
  grep -q "a copy.*site --out .* --new-identity" "$work/push.log" ||
    fail "the refusal does not say how to give the copy its own identity: $(cat "$work/push.log")"
  [ "$(pg_sql "SELECT count(*) FROM clockreader.record")" = "$before" ] || fail "the refused copy sent records"
  site_a=$(sqlite3 a/Punches.db "SELECT identity FROM store")
  cli site --out b --new-identity --site-name Shiraz >"$work/site.log" 2>&1 ||
    fail "site --new-identity: $(cat "$work/site.log")"
  collect b COM3 300  # publishes in its folder under its new identity
  cli push --out b --to "$(uri)" >"$work/push.log" 2>&1 || fail "the push of the copy under its own identity: $(cat "$work/push.log")"
  [ "$(sqlite3 a/Punches.db "SELECT identity FROM store")" = "$site_a" ] || fail "the original's identity changed"
  cli push --out a --to "$(uri)" 2>&1 | grep -q "nothing new to push" || fail "the original pushes again"
  holds a
  site_b=$(sqlite3 b/Punches.db "SELECT identity FROM store")
  diff <(sqlite3 b/Punches.db "SELECT clock_id, serial, lower(hex(raw)) FROM record WHERE id > $copied" | sort) \
    <(pg_sql "SELECT clock, lap * 253579 + position, encode(raw, 'hex') FROM clockreader.record
              WHERE site = '$site_b'" | sort) >/dev/null ||
    fail "the copy's new site does not hold exactly what it collected after the copy"
  [ "$(pg_sql "SELECT count(*) FROM clockreader.record")" = \
    "$(($(sqlite3 a/Punches.db "SELECT count(*) FROM record") + $(sqlite3 b/Punches.db "SELECT count(*) FROM record") - copied))" ] ||
    fail "the central database does not hold every record of both stores once"
  # A store moved to another folder is refused too, until it is said so.
  mv b c
  cli push --out c --to "$(uri)" >"$work/push.log" 2>&1
  [ $? = 2 ] || fail "the push of a moved store was not refused: $(cat "$work/push.log")"
  cli site --out c --moved >"$work/site.log" 2>&1 || fail "site --moved: $(cat "$work/site.log")"
  cli push --out c --to "$(uri)" 2>&1 | grep -q "nothing new to push" || fail "the moved store does not push as itself"
  ;;
other_bytes)
  # The central database holds other bytes under the key of a record of
  # the push's second batch, and misses other rows of that batch: the push
  # stops with status 8 naming site, clock, lap and position, nothing of
  # that batch goes in, and only the first batch is acknowledged. On main
  # it exited 0, the other bytes kept as if they were the record.
  pg_start && password_file || fail "no server"
  collect a COM1 2000
  add_laps a 5
  cli push --out a --to "$(uri)" >/dev/null 2>&1 || fail "the first push failed"
  sqlite3 a/Punches.db "DELETE FROM central"
  read -r clock serial < <(sqlite3 -separator ' ' a/Punches.db "SELECT clock_id, serial FROM record WHERE id = 11000")
  site=$(sqlite3 a/Punches.db "SELECT identity FROM store")
  pg_sql "UPDATE clockreader.record SET raw = raw || 'x' WHERE site = '$site' AND clock = $clock
            AND lap = $((serial / 253579)) AND position = $((serial % 253579));
          DELETE FROM clockreader.record WHERE site = '$site' AND (clock, lap * 253579 + position) IN
            ($(sqlite3 a/Punches.db "SELECT group_concat('(' || clock_id || ',' || serial || ')') FROM record WHERE id > 11500"))"
  rows() { pg_sql "SELECT count(*), md5(string_agg(raw::text, ',' ORDER BY clock, lap, position)) FROM clockreader.record"; }
  before=$(rows)
  cli push --out a --to "$(uri)" >"$work/push.log" 2>&1
  status=$?
  [ $status = 8 ] || fail "a push over other bytes under its key exited $status, not 8: $(cat "$work/push.log")"
  grep -q "site .*$site.*clock $clock, lap $((serial / 253579)), position $((serial % 253579))" "$work/push.log" ||
    fail "the refusal does not name the key: $(cat "$work/push.log")"
  [ "$(rows)" = "$before" ] || fail "the stopped push changed the central rows"
  [ "$(sqlite3 a/Punches.db "SELECT pushed_through FROM central")" = 10000 ] ||
    fail "the acknowledgement is not the last whole batch (10000)"
  ;;
health)
  # After two pushes, clock_status shows each clock's newest row: the result
  # and last error of its last run's status file, when it was asked, the
  # records held. A failed commit takes back the clocks' state with the
  # records it went with.
  pg_start && password_file || fail "no server"
  collect a COM1 300 --site-name Tehran
  collect a COM2 200
  cli push --out a --to "$(uri)" >"$work/push.log" 2>&1 || fail "the first push: $(cat "$work/push.log")"
  kill "${sims[1]}" && wait "${sims[1]}" 2>/dev/null
  rm -f ports/COM2
  clock COM2 --records 200 --faults vanish-after-command=1
  cli download --new --out a --ports-dir ports --port COM2 --status-file run.json >/dev/null 2>&1 &&
    fail "the collection of a vanishing clock did not fail"
  expected=$(python3 -c 'import json; c = json.load(open("run.json"))["clocks"][0]
print("COM2|rs232|1|1|t|%s|%s|200" % (c["result"], c["last_error"] or ""))')
  # When each clock was last asked, as the store keeps it (set apart from
  # its collection here).
  sqlite3 a/Punches.db "UPDATE clock_outcome SET asked_at = '2001-02-03T04:05:06Z'"
  cli push --out a --to "$(uri)" >"$work/push.log" 2>&1 || fail "the second push: $(cat "$work/push.log")"
  [ "$(pg_sql "SELECT count(*) FROM clockreader.clock_status WHERE asked_at = '2001-02-03T04:05:06Z'")" = 2 ] ||
    fail "asked_at is not when the last run asked each clock"
  status=$(pg_sql "SELECT site, port, bus, address, life, collected_at IS NOT NULL, result,
                          coalesce(last_error, ''), records FROM clockreader.clock_status ORDER BY clock")
  [ "$status" = "Tehran|COM1|rs232|1|1|t|complete||300
Tehran|$expected" ] || fail "clock_status is not each clock's newest state: $status, not COM1 complete and $expected"
  [ "$(pg_sql "SELECT count(*) FROM clockreader.clock_health")" = 4 ] || fail "not one row per clock and push"
  sqlite3 a/Punches.db "DELETE FROM central"
  pg_sql "DELETE FROM clockreader.record;
          CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS
            \$\$BEGIN RAISE EXCEPTION 'refused at commit'; END\$\$;
          CREATE CONSTRAINT TRIGGER refuse AFTER INSERT ON clockreader.clock_health
            DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION refuse()"
  cli push --out a --to "$(uri)" >/dev/null 2>&1 && fail "a push whose commit failed succeeded"
  [ "$(pg_sql "SELECT count(*) FROM clockreader.record")" = 0 ] ||
    fail "the records went in without the clocks' state of the same push"
  ;;
upgrade)
  # A version 1 database is upgraded by its owner's next push (two at once)
  # and keeps its records; a collector may not upgrade it, and says who
  # must, but sends the clocks' state after it.
  pg_start && password_file || fail "no server"
  collect a COM1 500
  cli push --out a --to "$(uri)" >/dev/null 2>&1 || fail "the first push failed"
  # The records kept, the schema made again as version 1 made it.
  pg_sql "CREATE SCHEMA saved; CREATE TABLE saved.site AS TABLE clockreader.site;
          CREATE TABLE saved.site_name AS TABLE clockreader.site_name;
          CREATE TABLE saved.record AS TABLE clockreader.record; DROP SCHEMA clockreader CASCADE"
  pg_sql "$(cli push --schema-sql | sed '/^CREATE TABLE clockreader.clock_health/,$d')"
  pg_sql "INSERT INTO clockreader.site SELECT * FROM saved.site;
          INSERT INTO clockreader.site_name SELECT * FROM saved.site_name;
          INSERT INTO clockreader.record SELECT * FROM saved.record; DROP SCHEMA saved CASCADE;
          CREATE ROLE collector LOGIN PASSWORD 'c0llect';
          GRANT USAGE ON SCHEMA clockreader TO collector;
          GRANT SELECT, INSERT ON ALL TABLES IN SCHEMA clockreader TO collector;
          GRANT USAGE ON ALL SEQUENCES IN SCHEMA clockreader TO collector"
  echo "127.0.0.1:$PGPORT:*:collector:c0llect" >>"$PGPASSFILE"
  collector="postgresql://collector@127.0.0.1:$PGPORT/postgres"
  cli push --out a --to "$collector" >"$work/push.log" 2>&1
  [ $? = 7 ] && grep -q "upgrade the schema clockreader from version 1 to 2.*its owner" "$work/push.log" ||
    fail "a role that may not upgrade the schema: $(cat "$work/push.log")"
  sqlite3 a/Punches.db "DELETE FROM central"
  cli push --out a --to "$(uri)" >"$work/a.push" 2>&1 &
  cli push --out a --to "$(uri)" >"$work/b.push" 2>&1 || fail "an upgrading push: $(cat "$work/b.push")"
  wait $! || fail "an upgrading push: $(cat "$work/a.push")"
  [ "$(pg_sql "SELECT version FROM clockreader.about")" = 3 ] || fail "the schema was not upgraded to 3"
  holds a
  cli push --out a --to "$collector" >"$work/push.log" 2>&1 || fail "the collector after the upgrade: $(cat "$work/push.log")"
  [ "$(pg_sql "SELECT count(*) FROM clockreader.clock_health")" = 3 ] ||
    fail "the pushes after the upgrade did not each send the clock's state"
  ;;
branches)
  # One role per branch as docs/central.md makes them, each bound to its
  # store's site by its first push (or by the DBA). On main any role wrote
  # and read every site. Caught: a branch pushing another site's store (not
  # refused with 7 naming both sites and the policy, or rows written); a
  # branch reading or adding another site's rows by hand (its clocks' state
  # too), reading other branches' bindings, binding itself again, or reading
  # every site when its push made the schema; the one collector no longer
  # pushing every site (COPY is refused under row security); a missing grant
  # not pointed to the role SQL; a schema of version 1 with records not
  # upgraded by a push.
  pg_start && password_file || fail "no server"
  pg_sql "$(cli push --schema-sql)" >/dev/null || fail "the SQL of push --schema-sql does not run"
  doc_sql() { awk '/^```sql$/ {inside = 1; next} /^```/ {inside = 0} inside' "$central_md" | grep -v "${1:-^$}"; }
  pg_sql "$(doc_sql)" >/dev/null && pg_sql "CREATE ROLE stranger LOGIN" || fail "the SQL of $central_md does not run"
  for role in collector branch_tehran branch_shiraz stranger; do
    pg_sql "ALTER ROLE $role PASSWORD 'pw-$role'" && echo "127.0.0.1:$PGPORT:*:$role:pw-$role" >>"$PGPASSFILE"
  done
  as_sql() { psql -X -q -At -h 127.0.0.1 -p "$PGPORT" -U "$1" -d postgres -v ON_ERROR_STOP=1 -c "$2" 2>&1; }
  push_as() { # ROLE STORE STATUS [PATTERN]: the push of STORE as ROLE exits STATUS, saying PATTERN
    cli push --out "$2" --to "postgresql://$1@127.0.0.1:$PGPORT/postgres" >"$work/out" 2>&1
    [ $? = "$3" ] && grep -q "${4:-}" "$work/out" || fail "the push of $2 as $1 did not exit $3 (${4:-}): $(cat "$work/out")"
  }
  for store in a:Tehran b:Shiraz c:Isfahan; do collect "${store%:*}" COM1 300 --site-name "${store#*:}"; done
  add_laps c 40  # more than one batch
  site_a=$(sqlite3 a/Punches.db "SELECT identity FROM store")
  site_b=$(sqlite3 b/Punches.db "SELECT identity FROM store")
  push_as stranger a 7 'permission denied for schema clockreader.*docs/central.md.*"The schema and the collector role"'
  push_as branch_tehran a 0
  push_as branch_shiraz b 0
  rows() { pg_sql "SELECT (SELECT count(*) FROM clockreader.record), (SELECT string_agg(role || site, ' ' ORDER BY role)
                   FROM clockreader.site_role), (SELECT count(*) FROM clockreader.site_name)"; }
  before=$(rows)
  [ "$before" = "600|branch_shiraz$site_b branch_tehran$site_a|2" ] || fail "not bound to their sites: $before"
  push_as branch_tehran c 7 "bound to site Tehran ($site_a), not to site Isfahan .*policy branch_own_site"
  for sql in "INSERT INTO clockreader.site_name (site, name) VALUES ('$site_b', 'Taken')" \
    "INSERT INTO clockreader.record (site, clock, lap, position, port, bus, address, line, raw, flagged,
       collected_at) VALUES ('$site_b', 9, 0, 0, 'COM9', 'rs232', 1, '', '', false, now())" \
    "INSERT INTO clockreader.clock_health (site, site_name, clock, port, bus, address, life, records)
       VALUES ('$site_b', 'Shiraz', 9, 'COM9', 'rs232', 1, 1, 0)" \
    "INSERT INTO clockreader.site_role (role, site) VALUES ('branch_shiraz', '$site_a')" \
    "INSERT INTO clockreader.site_role (role, site) VALUES ('branch_tehran', '$site_b')" \
    "UPDATE clockreader.site_role SET site = '$site_b'"; do
    ! as_sql branch_tehran "$sql" >"$work/out" || fail "branch_tehran may: $sql"
  done
  [ "$(rows)" = "$before" ] || fail "a branch wrote rows of another site"
  grep -q '"branch_own_site"' <(as_sql branch_tehran "INSERT INTO clockreader.site (id) VALUES ('$site_b')") ||
    fail "the server's refusal does not name the policy"
  [ "$(as_sql branch_tehran "SELECT string_agg(DISTINCT site::text, ',') FROM clockreader.record")" = "$site_a" ] &&
    [ "$(as_sql branch_tehran "SELECT (SELECT count(DISTINCT site) FROM clockreader.site_name),
                                      (SELECT count(DISTINCT site) FROM clockreader.clock_health),
                                      (SELECT count(*) FROM clockreader.site_role)")" = "1|1|1" ] ||
    fail "branch_tehran reads other sites' rows"
  # The collector writes and reads every site; a branch's push again reads
  # its own rows back to compare them.
  push_as collector c 0
  [ "$(as_sql collector "SELECT count(DISTINCT site) FROM clockreader.punches")" = 3 ] || fail "the collector reads less"
  sqlite3 a/Punches.db "DELETE FROM central"
  push_as branch_tehran a 0 "300 records pushed.*0 of them new"
  holds a && holds b && holds c
  # A schema made by a branch's push: the policies bind its owner too.
  pg_sql "DROP SCHEMA clockreader CASCADE; GRANT CREATE ON DATABASE postgres TO branch_tehran" 2>/dev/null
  push_as branch_tehran a 0
  cli push --out b --to "$(uri)" >/dev/null 2>&1 || fail "the push of b as postgres failed"
  [ "$(as_sql branch_tehran "SELECT count(DISTINCT site) FROM clockreader.record")" = 1 ] ||
    fail "the branch that owns the schema reads other sites' rows"
  # A schema of version 1 with records, as an earlier program made it.
  pg_sql "DROP SCHEMA clockreader CASCADE" 2>/dev/null
  pg_sql "$(cli push --schema-sql | sed '/^CREATE TABLE clockreader.clock_health/,$d')"
  sqlite3 b/Punches.db "DELETE FROM central"
  pg_sql "GRANT USAGE ON SCHEMA clockreader TO clockreader_branch;
          GRANT SELECT, INSERT ON ALL TABLES IN SCHEMA clockreader TO clockreader_branch"
  push_as branch_shiraz b 7 "upgrade the schema clockreader from version 1 to 2 (a role that does not own it"
  cli push --out a --to "$(uri)" >"$work/out" 2>&1 || fail "the push into a schema of version 1: $(cat "$work/out")"
  [ "$(pg_sql "SELECT version FROM clockreader.about")" = 3 ] || fail "the schema of version 1 was not upgraded"
  pg_sql "$(doc_sql "CREATE ROLE")" >/dev/null || fail "the grants of $central_md do not run on the upgraded schema"
  pg_sql "INSERT INTO clockreader.site_role (role, site) VALUES ('branch_tehran', '$site_a')"
  push_as branch_tehran b 7
  push_as branch_shiraz b 0
  holds a && holds b || fail "the upgraded schema does not hold the stores' records"
  ;;
password_file)
  # Each way the password file fails the push names the file libpq was
  # pointed to, what is wrong with it, and the line it needs; on main each
  # said only "no password supplied", or that the database does not exist.
  # Notepad's ways of saving pgpass.conf are told apart on Linux too, and
  # UTF-16 without a BOM; a file the group may read is ignored as libpq does.
  # The line wanted for a connection over the socket names "localhost".
  pg_start && password_file || fail "no server"
  collect a COM1 50
  pg_sql "CREATE DATABASE attendance; CREATE ROLE clerk LOGIN PASSWORD 'c1erk'"
  as_postgres sed -i '1i local all clerk scram-sha-256' "$PGDIR/data/pg_hba.conf"
  pg_stop && pg_again || fail "the server did not start again"
  line="127.0.0.1:$PGPORT:attendance:postgres:$pg_password"
  export PGPASSFILE=$work/pg/pgpass.conf
  mkdir -p "$work/pg"
  says() { # DATABASE TEXT...: the push (to $to if set) exits 7 and says each TEXT
    cli push --out a --to "${to:-postgresql://postgres@127.0.0.1:$PGPORT/$1}" >"$work/out" 2>&1
    [ $? = 7 ] || fail "push with $PGPASSFILE did not exit 7: $(cat "$work/out")"
    for text in "${@:2}"; do grep -qF -- "$text" "$work/out" || fail "push does not say '$text': $(cat "$work/out")"; done
  }
  says attendance "password file $PGPASSFILE does not exist" "host:port:database:user:password"
  echo "$line" >"$PGPASSFILE.txt"
  says attendance "$PGPASSFILE does not exist, but $PGPASSFILE.txt does" "plain text without a BOM"
  rm "$PGPASSFILE.txt"
  printf '\xef\xbb\xbf%s\r\n' "$line" >"$PGPASSFILE" && chmod 600 "$PGPASSFILE"
  says attendance "$PGPASSFILE begins with a byte order mark" "plain text without a BOM"
  for encoding in UTF-16 UTF-16LE; do
    printf '%s\r\n' "$line" | iconv -t $encoding >"$PGPASSFILE"
    says attendance "$PGPASSFILE is saved as Unicode (UTF-16)" "plain text without a BOM"
  done
  echo "$line" >"$PGPASSFILE" && chmod 640 "$PGPASSFILE"
  says attendance "$PGPASSFILE may be read by others, so libpq ignores it: chmod 600"
  chmod 600 "$PGPASSFILE"
  says attendence "holds no line for 127.0.0.1:$PGPORT:attendence:postgres of the form host:port:database:user:password" \
    "is for database attendance: is one of the two names misspelt?"
  echo "127.0.0.1:$PGPORT:*:postgres:$pg_password" >"$PGPASSFILE"
  says attendence 'database "attendence" does not exist' "is the database name misspelt?" "$PGPASSFILE"
  to="host=$PGDIR port=$PGPORT dbname=attendance user=clerk" says attendance \
    "holds no line for localhost:$PGPORT:attendance:clerk of the form"
  ;;
from_db)
  # Two branches pushed; payroll exports from the central database as the
  # read-only role of docs/central.md: every branch in one file, or one
  # site, as CSV, daily and workbook, each row with its site, the same rows
  # and days as each branch's own export. Catches rows of one site under
  # another, a workbook whose clock sheets of two sites collide, a site the
  # database does not hold written as an empty file over the last one, and
  # a role that needs more than reading.
  pg_start && password_file || fail "no server"
  collect a COM1 300 --site-name Tehran --push "$(uri)"
  clock COM2 --records 200 --seed 2
  collect b COM2 200 --site-name Shiraz --push "$(uri)"
  pg_sql "$(awk '/^```sql$/ {inside = 1; next} /^```/ {inside = 0} inside' "$central_md")" >/dev/null ||
    fail "the SQL of $central_md does not run"
  pg_sql "ALTER ROLE payroll PASSWORD 'p4yroll'"
  echo "127.0.0.1:$PGPORT:*:payroll:p4yroll" >>"$PGPASSFILE"
  payroll="postgresql://payroll@127.0.0.1:$PGPORT/postgres"
  ! psql -X -h 127.0.0.1 -p "$PGPORT" -U payroll -d postgres -c "DELETE FROM clockreader.record" \
    >/dev/null 2>&1 || fail "the payroll role may delete records"
  rows() { tail -n +2 "$1" | tr -d '\r' | cut -d, -f"$2" | sort; }
  cli export --from-db "$payroll" --format csv --file all.csv 2>"$work/out" || fail "export --from-db: $(cat "$work/out")"
  [ "$(rows all.csv 1 | uniq -c | awk '{print $2 "=" $1}' | tr '\n' ' ')" = "Shiraz=200 Tehran=300 " ] ||
    fail "not every record of both sites once: $(rows all.csv 1 | uniq -c)"
  for site in Tehran:a Shiraz:b; do
    cli export --from-db "$payroll" --site "${site%:*}" --format csv --file one.csv 2>"$work/out" ||
      fail "export --from-db --site: $(cat "$work/out")"
    diff <(rows one.csv 3-) <(cli export --out "${site#*:}" --format csv | tail -n +2 | tr -d '\r' | cut -d, -f2- | sort) >&2 ||
      fail "the central records of ${site%:*} are not its store's"
    diff <(cli export --from-db "$payroll" --site "${site%:*}" --format daily) <(cli export --out "${site#*:}" --format daily) >&2 ||
      fail "the central daily rows of ${site%:*} are not its store's"
  done
  # The first month of Shiraz's records: some of its 200, the same centrally.
  month=$(rows one.csv 8 | head -n 1 | cut -c1-7)
  in_month=$(cli export --out b --month "$month" --format csv | wc -l)
  [ "$in_month" -gt 1 ] && [ "$in_month" -lt 201 ] || fail "--month $month takes $in_month lines of 201"
  [ "$(cli export --from-db "$payroll" --site Shiraz --month "$month" --format csv | wc -l)" = "$in_month" ] ||
    fail "--month $month takes other rows centrally"
  cli export --from-db "$payroll" --format xlsx --file all.xlsx 2>"$work/out" || fail "export --from-db xlsx: $(cat "$work/out")"
  /usr/bin/python3 -c 'import sys, openpyxl
book = openpyxl.load_workbook(sys.argv[1])
for name in book.sheetnames:
    sheet = book[name]
    print(name, sheet.max_row - 1, sorted({r[0] for r in sheet.iter_rows(min_row=2, values_only=True)}))' all.xlsx >"$work/sheets" || fail "the workbook does not read"
  days=$(($(cli export --out a --format daily | wc -l) + $(cli export --out b --format daily | wc -l) - 2))
  printf '%s\n' "daily $days ['Shiraz', 'Tehran']" "Shiraz COM2 clock 1 200 ['Shiraz']" \
    "Tehran COM1 clock 1 300 ['Tehran']" | diff - "$work/sheets" >&2 || fail "the workbook's sheets are not every site's"
  # A role without the grants is pointed to them; a server that is not there
  # is a central error.
  pg_sql "CREATE ROLE clerk LOGIN PASSWORD 'c1erk'"
  echo "127.0.0.1:$PGPORT:*:clerk:c1erk" >>"$PGPASSFILE"
  cli export --from-db "postgresql://clerk@127.0.0.1:$PGPORT/postgres" --format csv >"$work/out" 2>&1
  [ $? = 7 ] && grep -q "permission denied.*the grants of the read-only role in docs/central.md" "$work/out" ||
    fail "a role without the grants: $(cat "$work/out")"
  cli export --from-db "postgresql://payroll@127.0.0.1:$(free_port)/postgres" --format csv >"$work/out" 2>&1
  [ $? = 7 ] || fail "no server there: $(cat "$work/out")"
  echo kept >kept.csv
  cli export --from-db "$payroll" --site Nowhere --format csv --file kept.csv >"$work/out" 2>&1
  [ $? = 2 ] || fail "an unknown site did not exit 2: $(cat "$work/out")"
  grep -q "holds no records of the site 'Nowhere'; its sites: Shiraz, Tehran" "$work/out" || fail "$(cat "$work/out")"
  [ "$(cat kept.csv)" = kept ] || fail "a failed export changed the file it was to replace"
  ;;
*) fail "no such case" ;;
esac
exit 0
