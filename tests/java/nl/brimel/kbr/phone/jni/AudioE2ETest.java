package nl.brimel.kbr.phone.jni;

import java.io.BufferedReader;
import java.io.File;
import java.io.FileWriter;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.PrintWriter;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.HashMap;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * Calls with sound, end to end: two engines, each in a JVM of its own with simulated audio endpoints,
 * call each other through kamailio on 127.0.0.1. This process starts kamailio and the two engines and
 * drives them over their standard input; each engine child drives its JPhone the way the application
 * does and answers every command with one line. The audio is judged from the recordings of the
 * simulated speakers.
 *
 * Groups: tone (a tone from the caller's microphone reaches the callee's speaker: frequency, level, the
 * delay from capture to playback; mute sends silence; keys go out as RFC 4733 events), erle (the
 * callee's echo canceller against a simulated acoustic echo, and the same call without it), erle_late (the
 * same with the echo 150 ms late), erle_moves (the same with the callee's speaker moving unreported, as a
 * sound server's does), erle_pulse
 * (the same with the callee on ALSA's default device through a PulseAudio server of the test's own),
 * erle_pipewire (the same through a PipeWire server with WirePlumber), erle_pulse_hiccups and
 * erle_pipewire_hiccups (the same on a machine that hiccups: a real-time thread takes each CPU for
 * 60 ms every 1.5 s during the call; skipped where real time is refused), inband (a called party without
 * telephone events: keys pressed while muted go out in band, and multimon-ng decodes them from the
 * audio on the wire), twin (a twin call stands in for the microphone and
 * speaker: payloads are relayed both ways and the phone's tones reach the twin), doubletalk (both ends
 * talk at once, espeak-ng voices, no echo path: the caller's voice reaches the callee as it does alone),
 * flood (two senders flood the callee's RTP port for 8 s while its engine runs on one CPU under a hard
 * real-time CPU limit: the engine lives, its threads get real time back, and the callee hears the caller).
 * Prints "N passed, N failed" and exits nonzero on a failure.
 */
public final class AudioE2ETest {
    private static final E2ERun RUN = new E2ERun();
    private static final Map<String, E2ERun.Group> GROUPS = new LinkedHashMap<>();
    private static final long WAIT_MS = 20000;
    // The longest silence in a tone that counts as a moment's glitch, not as the tone's end.
    private static final double MOMENT_S = 0.1;
    private static Peers.Peer kamailio;
    private static int kamailioPort;

    static {
        GROUPS.put("tone", AudioE2ETest::tone);
        GROUPS.put("erle", () -> erle("erle", 20, null, 9.0));
        // The echo 150 ms late: beyond the canceller's 100 ms filter.
        GROUPS.put("erle_late", () -> erle("erle_late", 150, null, 9.0));
        // The callee's speaker moves unnoticed, as a sound server's does; the measure starts 1.7 s after
        // the last move.
        GROUPS.put(
            "erle_moves",
            () -> erle("erle_moves", 20, "Speakers@4000:60;Speakers@5500:-20;Speakers@7000:150", 12.0));
        GROUPS.put("erle_pulse", () -> erlePulse(false));
        GROUPS.put("erle_pipewire", () -> erlePipeWire(false));
        GROUPS.put("erle_pulse_hiccups", () -> erlePulse(true));
        GROUPS.put("erle_pipewire_hiccups", () -> erlePipeWire(true));
        GROUPS.put("inband", AudioE2ETest::inband);
        GROUPS.put("twin", AudioE2ETest::twin);
        GROUPS.put("doubletalk", AudioE2ETest::doubleTalk);
        GROUPS.put("flood", AudioE2ETest::flood);
    }

    private static void check(boolean ok, String what) {
        RUN.check(ok, what);
    }

    // ---- the engine child

    private static void reply(String text) {
        System.out.println("@@" + text);
        System.out.flush();
    }

    /** Waits for a callback whose text (without the thread mark) matches; the others are printed. */
    private static String await(JPhone phone, String regex, long ms) throws Exception {
        long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(ms);
        while (true) {
            long left = TimeUnit.NANOSECONDS.toMillis(deadline - System.nanoTime());
            String e = left > 0 ? phone.events.poll(left, TimeUnit.MILLISECONDS) : null;
            if (e == null) {
                throw new Exception("no callback " + regex + " within " + ms + " ms");
            }
            System.out.println("EVENT " + e);
            String text = e.substring(0, e.lastIndexOf(" @"));
            if (text.matches(regex)) {
                return text;
            }
        }
    }

    private static void engine(String user, String password, int port) throws Exception {
        System.loadLibrary("kbrjphone");
        JPhone phone = new JPhone();
        phone.initialize();
        Thread loop = new Thread(phone::processEvents, "jphone-loop");
        loop.setDaemon(true);
        phone.loopThread = loop;
        loop.start();
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
        String lineId = null;
        String twinId = null;
        String command;
        while ((command = in.readLine()) != null) {
            String[] c = command.trim().split(" ");
            try {
                switch (c[0]) {
                case "register":
                    // register [PORT]: at kamailio, or at another proxy on 127.0.0.1.
                    phone.registerWithProxy(user, "Audio " + user, user, password, "127.0.0.1",
                                            c.length > 1 ? Integer.parseInt(c[1]) : port);
                    await(phone, "registrationStateChanged 1 .*", WAIT_MS);
                    reply("OK registered");
                    break;
                case "autolevel":
                    phone.setAutoInputLevel(Boolean.parseBoolean(c[1]));
                    reply("OK " + phone.getAutoInputLevel());
                    break;
                case "dial":
                    lineId = phone.createLineId();
                    phone.dial(lineId, c[1], "Audio " + user);
                    await(phone, "lineStateChanged " + lineId + " \\S+ 6 true .*", WAIT_MS);
                    reply("OK " + lineId);
                    break;
                case "answer": {
                    // answer [MS]: answers the next offered call, MS after it was offered.
                    String offered = await(phone, "lineStateChanged \\S+ \\S+ 5 .*", WAIT_MS);
                    lineId = offered.split(" ")[1];
                    if (c.length > 1) {
                        Thread.sleep(Long.parseLong(c[1]));
                    }
                    phone.answerIncoming(lineId);
                    await(phone, "lineStateChanged " + lineId + " \\S+ 6 true .*", WAIT_MS);
                    reply("OK " + lineId);
                    break;
                }
                case "twin":
                    twinId = phone.createTwinLineId("twin");
                    phone.dial(twinId, c[1], "Audio " + user);
                    await(phone, "lineStateChanged " + twinId + " \\S+ 6 .*", WAIT_MS);
                    reply("OK " + phone.isTwinActive());
                    break;
                case "hanguptwin":
                    phone.hangup(twinId);
                    await(phone, "lineStateChanged " + twinId + " \\S+ 8 .*", WAIT_MS);
                    reply("OK " + phone.isTwinActive());
                    break;
                case "mute":
                    phone.setMute(Boolean.parseBoolean(c[1]));
                    reply("OK");
                    break;
                case "dtmf":
                    phone.sendDtmf(c[1].charAt(0));
                    reply("OK");
                    break;
                case "hangup": {
                    phone.hangup(lineId);
                    String statistics = await(phone, "addLocalStatistics " + lineId + " .*", WAIT_MS);
                    await(phone, "lineStateChanged " + lineId + " \\S+ 8 .*", WAIT_MS);
                    reply("OK " + statistics);
                    break;
                }
                case "end":
                    // Ended by the far end: the end tone plays, then the line is done with its audio.
                    await(phone, "lineStateChanged " + lineId + " \\S+ (8|9) .*", WAIT_MS);
                    reply("OK ended");
                    break;
                case "quit":
                    reply("OK");
                    System.exit(0);
                    break;
                default:
                    reply("ERR unknown command " + c[0]);
                }
            } catch (Exception e) {
                reply("ERR " + c[0] + ": " + e.getMessage());
            }
        }
        System.exit(0);
    }

    // ---- the driver side

    /** One engine child: its commands, its answers, its output kept in a log file. */
    static final class Engine implements AutoCloseable {
        final String name;
        final Process process;
        final PrintWriter input;
        final BlockingQueue<String> answers = new LinkedBlockingQueue<>();
        final List<String> output = Collections.synchronizedList(new ArrayList<>());

        Engine(String name, String user, String password, Map<String, String> env, File dir) throws IOException {
            this(name, user, password, env, dir, List.of());
        }

        /** launcher: a command that runs the engine's JVM (prlimit with its options), none for none. */
        Engine(String name, String user, String password, Map<String, String> env, File dir, List<String> launcher)
            throws IOException {
            this.name = name;
            List<String> command = new ArrayList<>(launcher);
            command.addAll(List.of(System.getProperty("java.home") + "/bin/java", "-Xcheck:jni",
                                   "-Djava.library.path=" + System.getProperty("java.library.path"),
                                   "-cp", System.getProperty("java.class.path"),
                                   AudioE2ETest.class.getName(), "--engine", user, password,
                                   String.valueOf(kamailioPort)));
            ProcessBuilder pb = new ProcessBuilder(command);
            pb.redirectErrorStream(true);
            pb.environment().putAll(env);
            process = pb.start();
            input = new PrintWriter(process.getOutputStream(), true, StandardCharsets.UTF_8);
            File log = new File(dir, name + ".log");
            Thread reader = new Thread(() -> {
                try (BufferedReader r = new BufferedReader(new InputStreamReader(process.getInputStream(),
                                                                                 StandardCharsets.UTF_8));
                     PrintWriter w = new PrintWriter(new FileWriter(log))) {
                    String l;
                    while ((l = r.readLine()) != null) {
                        output.add(l);
                        w.println(l);
                        w.flush();
                        if (l.startsWith("@@")) {
                            answers.add(l.substring(2));
                        }
                    }
                } catch (IOException e) {
                    answers.add("ERR output lost: " + e);
                }
            }, name + "-output");
            reader.setDaemon(true);
            reader.start();
        }

        void send(String command) { input.println(command); }

        String answer(String command) throws Exception {
            String a = answers.poll(WAIT_MS + 5000, TimeUnit.MILLISECONDS);
            if (a == null || !a.startsWith("OK")) {
                throw new Exception(name + ": " + command + ": " + (a == null ? "no answer" : a));
            }
            return a.substring(2).trim();
        }

        String run(String command) throws Exception {
            send(command);
            return answer(command);
        }

        boolean cleanJni() {
            synchronized (output) {
                for (String l : output) {
                    if (l.contains("WARNING in native method") || l.contains("FATAL ERROR in native method")) {
                        return false;
                    }
                }
            }
            return true;
        }

        @Override
        public void close() {
            send("quit");
            input.close();
            Peers.awaitEnd(process, 10);
        }
    }

    private static File groupDir(String group) {
        File dir = new File(System.getProperty("kbr.e2e.workdir", "build/e2e-work"), "audio_" + group);
        Peers.deleteTree(dir);
        dir.mkdirs();
        return dir;
    }

    /** The environment of an engine with simulated audio: one microphone, one speaker recording into dir. */
    private static Map<String, String> simulatedAudio(String capture, File dir) {
        dir.mkdirs();
        Map<String, String> env = new HashMap<>();
        env.put("KBR_AUDIO_BACKEND", "sim");
        env.put("KBR_AUDIO_SIM_CAPTURE", capture);
        env.put("KBR_AUDIO_SIM_RENDER", "Speakers");
        env.put("KBR_AUDIO_SIM_RECORD_DIR", dir.getPath());
        return env;
    }

    private static void sleepUntil(long startNanos, double seconds) throws InterruptedException {
        long left = startNanos + (long) (seconds * 1e9) - System.nanoTime();
        if (left > 0) {
            TimeUnit.NANOSECONDS.sleep(left);
        }
    }

    /** A call from 1001 (caller) to 1002 (callee) without the input leveler; body runs while connected. */
    interface Talk {
        void run(Engine caller, Engine callee, long connectedNanos) throws Exception;
    }

    private static String call(Map<String, String> callerEnv, Map<String, String> calleeEnv, File dir, Talk talk)
        throws Exception {
        return call(callerEnv, calleeEnv, List.of(), dir, talk);
    }

    /** The same with the callee's engine started through calleeLauncher. */
    private static String call(Map<String, String> callerEnv, Map<String, String> calleeEnv,
                               List<String> calleeLauncher, File dir, Talk talk) throws Exception {
        String statistics;
        try (Engine callee = new Engine("callee", "1002", "secret2", calleeEnv, dir, calleeLauncher);
             Engine caller = new Engine("caller", "1001", "secret1", callerEnv, dir)) {
            try {
                callee.run("register");
                caller.run("register");
                // Fixed input levels: the levels heard are the levels sent.
                callee.run("autolevel false");
                caller.run("autolevel false");
                callee.send("answer");
                caller.run("dial 1002");
                callee.answer("answer");
                long connected = System.nanoTime();
                talk.run(caller, callee, connected);
                statistics = caller.run("hangup");
                callee.run("end");
            } finally {
                check(caller.cleanJni() && callee.cleanJni(), "both engines ran clean under -Xcheck:jni");
            }
        }
        return statistics;
    }

    /** Seconds from the start of the recording to the first 20 ms block where the tone is present. */
    private static double toneOnset(WavFile w, double hz, double amplitude) {
        for (double t = 0; t + 0.02 <= w.seconds(); t += 0.005) {
            if (w.toneAmplitude(t, t + 0.02, hz) > amplitude) {
                return t;
            }
        }
        return -1;
    }

    /** [start, end) of the first run of blocks where the tone is present, in seconds; null without one. */
    private static double[] firstToneRun(WavFile w, double hz, double amplitude, double from) {
        double start = -1;
        for (double t = from; t + 0.02 <= w.seconds(); t += 0.02) {
            boolean on = w.toneAmplitude(t, t + 0.02, hz) > amplitude;
            if (on && start < 0) {
                start = t;
            } else if (!on && start >= 0) {
                return new double[] {start, t};
            }
        }
        return start < 0 ? null : new double[] {start, w.seconds()};
    }

    // The caller's microphone plays 1 s of silence, then 3 s of 1000 Hz at amplitude 0.3 (-13.5 dBFS),
    // then silence. The caller mutes from 2 s to 3 s after the call connects and then sends two keys.
    // The callee's microphone hears its own speaker (no delay, full level), so the tone comes back to the
    // caller: the round trip gives the delay. Both inputs are named as headsets with an echo canceller of
    // their own (Jabra), so that the engines' cancellers leave the returning tone and the sent tone alone.
    private static void tone() throws Exception {
        File dir = groupDir("tone");
        File burst = new File(dir, "burst.wav");
        WavFile.tone(48000, 1.0, 3.0, 1000, 0.3, 2.0).write(burst);
        Map<String, String> callerEnv = simulatedAudio("Jabra Microphone,source=wav:" + burst,
                                                      new File(dir, "caller"));
        Map<String, String> calleeEnv = simulatedAudio("Jabra Microphone,echo=Speakers:0:1.0", new File(dir, "callee"));
        File rtpLogs = new File(dir, "callee-rtp");
        rtpLogs.mkdirs();
        calleeEnv.put("KBR_RTP_LOGDIR", rtpLogs.getPath());
        calleeEnv.put("kbr_rtp_level", "2");
        String statistics = call(callerEnv, calleeEnv, dir, (caller, callee, connected) -> {
            sleepUntil(connected, 2.0);
            caller.run("mute true");
            sleepUntil(connected, 3.0);
            caller.run("mute false");
            sleepUntil(connected, 4.3);
            caller.run("dtmf 5");
            sleepUntil(connected, 4.8);
            caller.run("dtmf #");
            sleepUntil(connected, 5.5);
        });
        System.out.println("   caller's statistics: " + statistics);

        WavFile heard = WavFile.read(new File(dir, "callee/Speakers-1.wav"));
        // A moment's silence in the tone (a glitch of a loaded machine) is no end of it.
        double[] run = toneRunOf(heard, 1000, 0, 0.3);
        check(run != null, "the callee heard the caller's tone");
        if (run != null) {
            double a = run[0] + 0.1, b = run[1] - 0.1;
            double hz = heard.frequency(a, b);
            double level = heard.levelDb(a, b);
            System.out.printf("   callee heard %.1f Hz at %.2f dBFS for %.2f s%n", hz, level, run[1] - run[0]);
            check(Math.abs(hz - 1000) < 5, "the frequency heard is 1000 Hz: " + hz);
            // A-law keeps a tone of this level within a fraction of a dB; resampling and the
            // jitter buffer's concealment may take a little more.
            check(Math.abs(level - (-13.47)) < 1.5, "the level heard is the level sent (-13.5 dBFS): " + level);
            // Muted, the caller sends zeros: the tone stops for about the second of muting.
            double[] next = toneRunOf(heard, 1000, run[1] + 0.02, 0.3);
            double gap = next == null ? 0 : next[0] - run[1];
            double quiet = next == null ? 0 : heard.levelDb(run[1] + 0.1, next[0] - 0.1);
            System.out.printf("   muted gap %.2f s at %.1f dBFS%n", gap, quiet);
            check(gap > 0.7 && gap < 1.5, "muting made a gap of about a second: " + gap);
            check(quiet < -55, "the muted gap is silent: " + quiet);
        }

        WavFile back = WavFile.read(new File(dir, "caller/Speakers-1.wav"));
        double returned = toneOnset(back, 1000, 0.05);
        check(returned > 1.0, "the tone came back to the caller: onset at " + returned + " s");
        if (returned > 1.0) {
            double roundTrip = returned - 1.0;
            System.out.printf("   capture to playback: round trip %.0f ms, one way about %.0f ms%n",
                              roundTrip * 1000, roundTrip * 500);
            // Two device buffers, a 20 ms frame and a jitter buffer each way on loopback.
            check(roundTrip < 0.5, "the round trip stays below 500 ms: " + roundTrip);
        }

        List<Integer> events = RtpLog.receivedEvents(rtpLogs, 101);
        System.out.println("   telephone events received by the callee: " + events);
        check(events.contains(5) && events.contains(11), "keys 5 and # reached the callee as RFC 4733 events");
    }

    // The caller sends noise (RMS 0.1); the callee's microphone hears its speaker echoMs later at half the
    // level, its speaker moved unreported as moves (KBR_AUDIO_SIM_MOVE; null: none). With the callee's
    // echo canceller the caller hears only what is left of that echo, over the call's last 3 s.
    private static void erle(String group, int echoMs, String moves, double seconds) throws Exception {
        double[] erle = new double[2];
        String[] inputs = {"Microphone", "Jabra Microphone"};
        for (int k = 0; k < 2; k++) {
            File dir = groupDir(group + (k == 0 ? "" : "_without_canceller"));
            File noise = new File(dir, "noise.wav");
            WavFile.noise(48000, 3.0, 0.1).write(noise);
            // The caller's input brings its own canceller (Jabra): only the callee's canceller is at work.
            Map<String, String> callerEnv = simulatedAudio("Jabra Microphone,source=wavloop:" + noise,
                                                           new File(dir, "caller"));
            Map<String, String> calleeEnv =
                simulatedAudio(inputs[k] + ",echo=Speakers:" + echoMs + ":0.5", new File(dir, "callee"));
            if (moves != null) {
                calleeEnv.put("KBR_AUDIO_SIM_MOVE", moves);
            }
            call(callerEnv, calleeEnv, dir, (caller, callee, connected) -> sleepUntil(connected, seconds));
            WavFile played = WavFile.read(new File(dir, "callee/Speakers-1.wav"));
            WavFile residual = WavFile.read(new File(dir, "caller/Speakers-1.wav"));
            double end = residual.seconds() - 0.3;
            double echo = played.levelDb(end - 3.0, end) + 20 * Math.log10(0.5);
            double left = residual.levelDb(end - 3.0, end);
            erle[k] = echo - left;
            System.out.printf("   %s: echo %.1f dBFS, returned %.1f dBFS, ERLE %.1f dB%n",
                              k == 0 ? "with the echo canceller" : "without (control)", echo, left, erle[k]);
        }
        // Without a canceller the whole echo returns (about 0 dB): the measure itself is sound.
        check(Math.abs(erle[1]) < 3, "without the canceller the echo returns whole: " + erle[1]);
        // After convergence the residual lies at the A-law floor (about -72 dBFS), near 38 dB below this
        // echo. 15 dB leaves room for the canceller to reconverge after a scheduling hiccup of a busy
        // machine (which moves the echo against the frame numbers by a frame), and still fails plainly
        // when the reference is out of place or the canceller is missing (0 to 2 dB).
        check(erle[0] > 15, "the echo canceller removes at least 15 dB of the echo after converging: " + erle[0]);
    }

    // The erle group's call with the callee on ALSA's default device as a desktop has it: the plugin of a
    // sound server (PulseAudio, or PipeWire with WirePlumber, started here with a null sink), the
    // microphone the monitor of the sink the speaker plays to, so the whole echo goes through the server
    // both ways, at full level and with the delays of the server's own buffers. The echo is what the
    // monitor gave (recorded beside the call by the server's own tool); the same call with the input
    // named as a headset with a canceller of its own (Jabra) shows that the measure is sound. Each call
    // gets a server of its own. The server's latencies and the engine's notes of its device (underruns,
    // playback heard later, capture that delivered nothing) are printed, to tell a machine that stalls
    // from a canceller at fault.
    interface ServerStart {
        SoundServer start(File dir) throws IOException;
    }

    private static void erlePulse(boolean hiccups) throws Exception {
        erleThroughServer(hiccups ? "erle_pulse_hiccups" : "erle_pulse", "PulseAudio", PulseServer.missing(),
                          PulseServer::new, hiccups);
    }

    private static void erlePipeWire(boolean hiccups) throws Exception {
        erleThroughServer(hiccups ? "erle_pipewire_hiccups" : "erle_pipewire", "PipeWire", PipeWireServer.missing(),
                          PipeWireServer::new, hiccups);
    }

    /**
     * A machine that hiccups while a call runs: on every CPU a real-time thread (SCHED_FIFO 50, above
     * the engines' audio threads and the sound server) takes the CPU for 60 ms every 1.5 s (the
     * program kbr.e2e.hiccup). Null where real time is refused: the caller skips then.
     */
    private static Process hiccups(int seconds) throws IOException, InterruptedException {
        String program = System.getProperty("kbr.e2e.hiccup", "build/bin/hiccup");
        List<String> command = new ArrayList<>(List.of(program, String.valueOf(seconds), "60", "1500"));
        for (int cpu = 0; cpu < Runtime.getRuntime().availableProcessors(); cpu++) {
            command.add(String.valueOf(cpu));
        }
        Process p = new ProcessBuilder(command).redirectErrorStream(true).start();
        // A refusal shows at once; a program that runs is left to it.
        if (p.waitFor(500, TimeUnit.MILLISECONDS) && p.exitValue() != 0) {
            return null;
        }
        return p;
    }

    // The notes of a device's glitches in an engine's log (kbr_wasapi_level=2), each with the ms it names.
    private static final String[][] DEVICE_NOTES = {
        {"the speaker played silence", "render underrun: the speaker played (\\d+) ms"},
        {"playback ran dry", "playback underrun on \\S+, mended with silence(?: \\(dry (\\d+) ms)?"},
        {"playback was heard later than its position said", "is heard (\\d+) ms later"},
        {"capture delivered nothing", "delivered nothing for (\\d+) ms"},
        {"capture lost", "capture lost (\\d+) ms|capture overrun on \\S+, mended with silence \\(lost (\\d+) ms"},
        {"the device failed", "device \\S+ failed \\("}};

    /** A line for each kind of glitch the engine noted in log: how many notes, the longest. */
    private static List<String> deviceNotes(File log) throws IOException {
        List<String> lines = Files.readAllLines(log.toPath());
        List<String> out = new ArrayList<>();
        for (String[] kind : DEVICE_NOTES) {
            Pattern p = Pattern.compile(kind[1]);
            int notes = 0;
            long longest = 0;
            for (String l : lines) {
                Matcher m = p.matcher(l);
                if (m.find()) {
                    notes++;
                    for (int g = 1; g <= m.groupCount(); g++) {
                        if (m.group(g) != null && !m.group(g).isEmpty()) {
                            longest = Math.max(longest, Long.parseLong(m.group(g)));
                        }
                    }
                }
            }
            if (notes > 0) {
                out.add(kind[0] + ": " + notes + " notes, the longest " + longest + " ms");
            }
        }
        return out;
    }

    private static void erleThroughServer(String group, String serverName, String missing, ServerStart start,
                                          boolean withHiccups) throws Exception {
        File dir = groupDir(group);
        if (missing != null) {
            RUN.skip("the echo canceller through " + serverName + ": " + missing);
            return;
        }
        if (withHiccups) {
            Process probe = hiccups(1);
            if (probe == null) {
                RUN.skip("the echo canceller through " + serverName + " on a machine that hiccups: real time refused");
                return;
            }
            probe.waitFor();
        }
        double[] erle = new double[2];
        String[] names = {"Desktop Sound", "Jabra Desktop Sound"};
        for (int k = 0; k < 2; k++) {
            File run = new File(dir, k == 0 ? "with_canceller" : "without_canceller");
            File noise = new File(run, "noise.wav");
            run.mkdirs();
            WavFile.noise(48000, 3.0, 0.1).write(noise);
            Map<String, String> callerEnv = simulatedAudio("Jabra Microphone,source=wavloop:" + noise,
                                                           new File(run, "caller"));
            File echoFile = new File(run, "monitor.wav");
            String mark = k == 0 ? "   " : "   (control) ";
            try (SoundServer server = start.start(new File(run, "server"))) {
                boolean up = server.ready(WAIT_MS);
                check(up, serverName + " answers: " + server.logTail());
                if (!up) {
                    return;
                }
                Map<String, String> calleeEnv = server.alsaEnv(names[k]);
                calleeEnv.put("KBR_AUDIO_BACKEND", "alsa");
                calleeEnv.put("kbr_wasapi_level", "2");
                call(callerEnv, calleeEnv, run, (caller, callee, connected) -> {
                    Process recording = server.record(echoFile, 8000);
                    Process hiccup = withHiccups ? hiccups(10) : null;
                    try {
                        sleepUntil(connected, 5.0);
                        for (String l : server.latencies()) {
                            System.out.println(mark + "the server's " + l);
                        }
                        sleepUntil(connected, 9.0);
                    } finally {
                        recording.destroy();
                        recording.waitFor(5, TimeUnit.SECONDS);
                        if (hiccup != null) {
                            hiccup.destroy();
                            hiccup.waitFor(5, TimeUnit.SECONDS);
                        }
                    }
                });
            }
            for (String l : deviceNotes(new File(run, "callee.log"))) {
                System.out.println(mark + "the callee's device: " + l);
            }
            WavFile echo = WavFile.read(echoFile);
            WavFile residual = WavFile.read(new File(run, "caller/Speakers-1.wav"));
            // The last 3 s of each, clear of the end of the call; the noise is steady all through.
            double echoDb = echo.levelDb(echo.seconds() - 3.3, echo.seconds() - 0.3);
            double left = residual.levelDb(residual.seconds() - 3.3, residual.seconds() - 0.3);
            erle[k] = echoDb - left;
            System.out.printf("   %s: echo %.1f dBFS, returned %.1f dBFS, ERLE %.1f dB%n",
                              k == 0 ? "with the echo canceller" : "without (control)", echoDb, left, erle[k]);
        }
        check(Math.abs(erle[1]) < 3, "without the canceller the echo returns whole: " + erle[1]);
        // The erle group's bar: the canceller's reference must follow the speaker through the server's
        // buffers as it follows a card's.
        check(erle[0] > 15, "the echo canceller removes at least 15 dB of the echo through " + serverName + ": "
                            + erle[0]);
    }

    // sipp answers with PCMA alone, so keys cannot go out as events. The caller mutes and presses three
    // keys: the audio it sends (taken from its RTP packet log, decoded) holds them in band, and
    // multimon-ng, an independent decoder, finds them there.
    private static void inband() throws Exception {
        File dir = groupDir("inband");
        File rtpLogs = new File(dir, "caller-rtp");
        rtpLogs.mkdirs();
        Map<String, String> env = simulatedAudio("Microphone,source=tone:440:0.3", new File(dir, "caller"));
        env.put("KBR_RTP_LOGDIR", rtpLogs.getPath());
        env.put("kbr_rtp_level", "2");
        String keys = "59#";
        try (Peers.Peer farEnd = Peers.sipp("uas_answer_pcma").server().service("1002").rtpEcho().calls(2)
                                      .param("talk_ms", 15000).timeout(60).start();
             Engine caller = new Engine("caller", "1001", "secret1", env, dir)) {
            int port = farEnd.port("SIPP_PORT", 20000);
            check(port > 0 && farEnd.ready(20000), "sipp answers: " + farEnd.describe());
            try {
                caller.run("register " + port);
                caller.run("dial 1002");
                long connected = System.nanoTime();
                caller.run("mute true");
                for (int i = 0; i < keys.length(); i++) {
                    sleepUntil(connected, 0.5 + 0.6 * i);
                    caller.run("dtmf " + keys.charAt(i));
                }
                sleepUntil(connected, 0.5 + 0.6 * keys.length() + 0.3);
                caller.run("hangup");
            } finally {
                check(caller.cleanJni(), "the engine ran clean under -Xcheck:jni");
            }
        }
        WavFile sent = RtpLog.sentAudio(rtpLogs);
        System.out.printf("   the caller sent %.2f s of audio%n", sent.seconds());
        File wav = new File(dir, "sent.wav");
        sent.write(wav);
        // Muted (from before the first key, '5' = 770 + 1336 Hz): apart from the keys the audio on the
        // wire is silence, not the microphone's 440 Hz.
        double firstKey = toneOnset(sent, 1336, 0.05);
        check(firstKey >= 0, "the first key is on the wire");
        check(sent.toneAmplitude(Math.max(0, firstKey), sent.seconds(), 440) < 0.001,
              "no microphone audio while muted");
        Process p = new ProcessBuilder("multimon-ng", "-q", "-a", "DTMF", "-t", "wav", wav.getPath())
                        .redirectErrorStream(true).start();
        String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        check(p.waitFor(30, TimeUnit.SECONDS), "multimon-ng ends");
        StringBuilder decoded = new StringBuilder();
        for (String l : out.split("\n")) {
            if (l.startsWith("DTMF: ")) {
                decoded.append(l.substring(6).trim());
            }
        }
        System.out.println("   multimon-ng decoded: " + decoded);
        checkEquals(keys, decoded.toString(), "the keys pressed are heard in band on the wire");
    }

    // 1001 makes a twin call to 1002 (microphone 600 Hz), then calls 1003 (microphone 900 Hz), who
    // answers after 1.5 s. 1001 opens no audio device: 1003 hears 1002 and 1002 hears 1003 through the
    // relay, and while 1003 has not answered, 1002 hears the dialling tones of 1001's call.
    private static void twin() throws Exception {
        File dir = groupDir("twin");
        Map<String, String> phoneEnv = simulatedAudio("Microphone,source=tone:300:0.3", new File(dir, "phone"));
        Map<String, String> twinEnv = simulatedAudio("Jabra Microphone,source=tone:600:0.3", new File(dir, "twin"));
        Map<String, String> farEnv = simulatedAudio("Jabra Microphone,source=tone:900:0.3", new File(dir, "far"));
        long answeredNanos;
        try (Engine twin = new Engine("twin", "1002", "secret2", twinEnv, dir);
             Engine far = new Engine("far", "1003", "secret3", farEnv, dir);
             Engine phone = new Engine("phone", "1001", "secret1", phoneEnv, dir)) {
            try {
                twin.run("register");
                far.run("register");
                phone.run("register");
                twin.run("autolevel false");
                far.run("autolevel false");
                twin.send("answer");
                check(phone.run("twin 1002").equals("true"), "the twin call is connected and active");
                twin.answer("answer");
                Thread.sleep(500);
                far.send("answer 1500");
                phone.run("dial 1003");
                far.answer("answer");
                answeredNanos = System.nanoTime();
                sleepUntil(answeredNanos, 2.0);
                phone.run("hangup");
                far.run("end");
                check(phone.run("hanguptwin").equals("false"), "the twin is gone with its call");
                twin.run("end");
            } finally {
                check(phone.cleanJni() && twin.cleanJni() && far.cleanJni(), "the engines ran clean under -Xcheck:jni");
            }
        }
        check(!new File(dir, "phone/Speakers-1.wav").exists(), "the phone with the twin opened no audio device");
        WavFile atTwin = WavFile.read(new File(dir, "twin/Speakers-1.wav"));
        WavFile atFar = WavFile.read(new File(dir, "far/Speakers-1.wav"));
        double farOnset = toneOnset(atTwin, 900, 0.05);
        double twinAtFar = toneOnset(atFar, 600, 0.05);
        System.out.printf("   the twin hears 900 Hz from %.2f s; the far end hears 600 Hz from %.2f s%n", farOnset,
                          twinAtFar);
        check(farOnset > 0, "the far end's audio reaches the twin");
        check(twinAtFar >= 0, "the twin's audio reaches the far end");
        if (farOnset > 0) {
            double[] run = firstToneRun(atTwin, 900, 0.05, farOnset);
            double level = atTwin.levelDb(run[0] + 0.1, run[1] - 0.1);
            System.out.printf("   relayed to the twin at %.1f dBFS%n", level);
            check(Math.abs(level - (-13.47)) < 1.5, "the payloads pass unchanged (level kept): " + level);
            // Before the far end answered: the dialling tones of the phone's call (the loudest 100 ms).
            double before = -200;
            for (double t = 0; t + 0.1 <= farOnset - 0.1; t += 0.05) {
                before = Math.max(before, atTwin.levelDb(t, t + 0.1));
            }
            double farBefore = atTwin.toneAmplitude(0, Math.max(0.02, farOnset - 0.1), 900);
            System.out.printf("   before the answer the twin heard up to %.1f dBFS%n", before);
            check(before > -40 && farBefore < 0.02, "the phone's tones are sent to the twin: " + before);
        }
    }

    // ---- double talk

    /** An espeak-ng voice saying text, written to file with pad seconds of silence before it. */
    private static void speak(String voice, String text, double pad, File file) throws Exception {
        File raw = new File(file.getParentFile(), "raw-" + file.getName());
        Process p = new ProcessBuilder("espeak-ng", "-v", voice, "-s", "160", "-w", raw.getPath(), text)
                        .redirectErrorStream(true).start();
        p.getInputStream().readAllBytes();
        if (!p.waitFor(30, TimeUnit.SECONDS) || p.exitValue() != 0) {
            p.destroyForcibly();
            throw new Exception("espeak-ng did not speak " + voice);
        }
        WavFile speech = WavFile.read(raw);
        int before = (int) (pad * speech.rate);
        double[] s = new double[before + speech.samples.length];
        System.arraycopy(speech.samples, 0, s, before, speech.samples.length);
        new WavFile(speech.rate, s).write(file);
    }

    private static double dot(double[] a, int from, int to, double[] b, int lag) {
        double sum = 0;
        int lo = Math.max(from, Math.max(0, -lag)), hi = Math.min(to, Math.min(a.length, b.length - lag));
        for (int i = lo; i < hi; i++) {
            sum += a[i] * b[i + lag];
        }
        return sum;
    }

    /** The lag of b against a (b[i + lag] matches a[i]) in center +- range, best over a[from, to). */
    private static int bestLag(double[] a, int from, int to, double[] b, int center, int range, int step) {
        int best = center;
        double bestSum = Double.NEGATIVE_INFINITY;
        for (int lag = center - range; lag <= center + range; lag += step) {
            // Normalized: a louder stretch of b does not win by its loudness.
            int lo = Math.max(0, from + lag), hi = Math.min(b.length, to + lag);
            double energy = hi > lo ? dot(b, lo, hi, b, 0) : 0;
            double sum = energy > 0 ? dot(a, from, to, b, lag) / Math.sqrt(energy) : Double.NEGATIVE_INFINITY;
            if (sum > bestSum) {
                bestSum = sum;
                best = lag;
            }
        }
        return best;
    }

    /**
     * What reached the far end with the near end talking alone (alone) against the same with the far
     * end talking too (with), over the 10 ms blocks where the near voice is on: the level of each and the
     * level of what is in with and not in alone (per block, with less alone at its best-fitting gain).
     * The two calls start at different moments and a jitter buffer may shift the stream by a frame in
     * one of them, so the streams are aligned by cross-correlation: the whole call first, then each
     * 100 ms of speech near where the one before it was found, at 8000 Hz steps and then to the sample.
     */
    private static double[] compareSpeech(WavFile alone, WavFile with) {
        double[] a = alone.samples, w = with.samples;
        int rate = alone.rate, block = rate / 100, piece = rate / 10, d = Math.max(1, rate / 8000);
        double[] ad = new double[a.length / d], wd = new double[w.length / d];
        for (int i = 0; i < ad.length; i++) {
            ad[i] = a[d * i];
        }
        for (int i = 0; i < wd.length; i++) {
            wd[i] = w[d * i];
        }
        int lag = bestLag(a, 0, a.length, w, d * bestLag(ad, 0, ad.length, wd, 0, ad.length / 2, 1), d, 1);
        double aloneEnergy = 0, withEnergy = 0, other = 0;
        int count = 0;
        for (int p = 0; p + piece <= a.length; p += piece) {
            if (alone.levelDb(p / (double) rate, (p + piece) / (double) rate) < -45) {
                continue;
            }
            // Each 100 ms of speech near where the one before it was found.
            lag = bestLag(a, p, p + piece, w, bestLag(a, p, p + piece, w, lag, rate / 25, d), d, 1);
            for (int f = p; f + block <= p + piece; f += block) {
                double e = dot(a, f, f + block, a, 0);
                if (f + lag < 0 || f + block + lag > w.length || 10 * Math.log10(e / block + 1e-20) < -45) {
                    continue;
                }
                double gain = dot(a, f, f + block, w, lag) / e;
                for (int i = f; i < f + block; i++) {
                    double rest = w[i + lag] - gain * a[i];
                    other += rest * rest;
                    withEnergy += w[i + lag] * w[i + lag];
                }
                aloneEnergy += e;
                count += block;
            }
        }
        double n = Math.max(1, count);
        return new double[] {10 * Math.log10(aloneEnergy / n + 1e-20), 10 * Math.log10(withEnergy / n + 1e-20),
                             10 * Math.log10(other / n + 1e-20), count / (double) rate};
    }

    // The caller (near end) says a sentence in one voice, once, after a pause; the callee (far end) talks
    // all the while in another voice, over and over. Neither microphone hears its speaker. Three calls:
    // near alone, both, far alone. What the caller sends (its packets, as the callee receives them) must
    // be the same with the far end talking as without: the same level within 3 dB, and the far voice, or
    // anything else the caller's echo canceller adds or takes away, at least 30 dB below it; the far
    // voice alone must not go out. The callee's speaker plays the near voice at the same level.
    private static void doubleTalk() throws Exception {
        File dir = groupDir("doubletalk");
        File near = new File(dir, "near.wav");
        File far = new File(dir, "far.wav");
        speak("en-us", "The quick brown fox jumps over the lazy dog. Please call me back before five o clock.",
              1.5, near);
        speak("en-gb-x-rp+f3", "Good morning, this is the front desk speaking. Your order has been sent today.",
              0.0, far);
        double nearSeconds = WavFile.read(near).seconds();
        double farDb = WavFile.read(far).levelDb(0, 1e9);
        String[] names = {"alone", "both", "far_only"};
        String[] nearSources = {"source=wav:" + near, "source=wav:" + near, "source=silence"};
        String[] farSources = {"source=silence", "source=wavloop:" + far, "source=wavloop:" + far};
        WavFile[] heard = new WavFile[3];
        WavFile[] sent = new WavFile[3];
        for (int k = 0; k < 3; k++) {
            File run = new File(dir, names[k]);
            Map<String, String> callerEnv = simulatedAudio("Microphone," + nearSources[k], new File(run, "caller"));
            Map<String, String> calleeEnv = simulatedAudio("Microphone," + farSources[k], new File(run, "callee"));
            File rtpLogs = new File(run, "caller-rtp");
            rtpLogs.mkdirs();
            callerEnv.put("KBR_RTP_LOGDIR", rtpLogs.getPath());
            callerEnv.put("kbr_rtp_level", "2");
            call(callerEnv, calleeEnv, run, (caller, callee, connected) -> sleepUntil(connected, nearSeconds + 0.5));
            heard[k] = WavFile.read(new File(run, "callee/Speakers-1.wav"));
            sent[k] = RtpLog.sentAudio(rtpLogs);
            sent[k].write(new File(run, "sent.wav"));
        }
        WavFile farHeard = WavFile.read(new File(dir, "both/caller/Speakers-1.wav"));
        double farAtNear = farHeard.levelDb(0.5, farHeard.seconds());
        // What the far end receives: the caller's packets, and what the callee's speaker played of them.
        double[] wire = compareSpeech(sent[0], sent[1]);
        double[] played = compareSpeech(heard[0], heard[1]);
        double leak = sent[2].levelDb(0.5, sent[2].seconds());
        System.out.printf("   far voice at the caller's speaker %.1f dBFS%n", farAtNear);
        System.out.printf("   on the wire: near voice alone %.1f dBFS, with the far end talking %.1f dBFS, other than the "
                          + "near voice in it %.1f dBFS (over %.2f s of speech); from a silent microphone %.1f dBFS%n",
                          wire[0], wire[1], wire[2], wire[3], leak);
        System.out.printf("   at the callee's speaker: near voice alone %.1f dBFS, with the far end talking %.1f dBFS, "
                          + "other than the near voice in it %.1f dBFS (over %.2f s of speech)%n", played[0], played[1],
                          played[2], played[3]);
        check(farAtNear > farDb - 6, "the far voice reached the near end: " + farAtNear);
        check(wire[3] > 1.5 && wire[0] > -40, "the near voice went out: " + wire[0] + " dBFS for " + wire[3] + " s");
        check(Math.abs(wire[1] - wire[0]) < 3, "the near voice keeps its level on the wire while the far end talks: "
                                                   + wire[0] + " alone, " + wire[1] + " with the far end");
        check(wire[2] < wire[0] - 30, "the far voice stays 30 dB below the near voice on the wire: " + (wire[2] - wire[0])
                                          + " dB");
        check(leak < farAtNear - 30, "the far voice does not go out from a silent microphone: " + leak);
        // The callee's jitter buffer may conceal or drop a frame in one call and not in the other, which
        // the remainder of the speaker's recording counts; its level is the level sent.
        check(played[3] > 1.5 && Math.abs(played[1] - played[0]) < 3,
              "the callee plays the near voice at the same level while the far end talks: " + played[0] + " alone, "
                  + played[1] + " with the far end");
    }

    // ---- a flooded call

    private static final int SCHED_FIFO = 1;
    private static final int SCHED_RR = 2;
    private static final int SENDERS = 2;

    /** Each thread of the process: its id, its policy and niceness (from /proc); empty once it is gone. */
    private static Map<Integer, int[]> threadScheduling(long pid) {
        Map<Integer, int[]> out = new HashMap<>();
        File[] tasks = new File("/proc/" + pid + "/task").listFiles();
        if (tasks == null) {
            return out;
        }
        for (File t : tasks) {
            try {
                String stat = new String(Files.readAllBytes(new File(t, "stat").toPath()), StandardCharsets.UTF_8);
                // After the name in parentheses: field 3 (state) on; the niceness is field 19, the policy 41.
                String[] f = stat.substring(stat.lastIndexOf(')') + 2).trim().split(" ");
                out.put(Integer.parseInt(t.getName()), new int[] {Integer.parseInt(f[38]), Integer.parseInt(f[16])});
            } catch (IOException | RuntimeException e) {
                // The thread ended while it was read.
            }
        }
        return out;
    }

    private static boolean realtime(int policy) {
        return policy == SCHED_FIFO || policy == SCHED_RR;
    }

    private static List<Integer> realtimeThreads(Map<Integer, int[]> threads) {
        List<Integer> out = new ArrayList<>();
        for (Map.Entry<Integer, int[]> e : threads.entrySet()) {
            if (realtime(e.getValue()[0])) {
                out.add(e.getKey());
            }
        }
        Collections.sort(out);
        return out;
    }

    /** The UDP ports of the sockets the process holds (its descriptors against /proc/net/udp and udp6). */
    private static List<Integer> udpPorts(long pid) throws IOException {
        List<String> inodes = new ArrayList<>();
        File[] fds = new File("/proc/" + pid + "/fd").listFiles();
        if (fds != null) {
            for (File fd : fds) {
                try {
                    String target = Files.readSymbolicLink(fd.toPath()).toString();
                    if (target.startsWith("socket:[")) {
                        inodes.add(target.substring(8, target.length() - 1));
                    }
                } catch (IOException e) {
                    // Closed while it was read.
                }
            }
        }
        List<Integer> ports = new ArrayList<>();
        for (String table : new String[] {"udp", "udp6"}) {
            File f = new File("/proc/" + pid + "/net/" + table);
            if (!f.exists()) {
                continue;
            }
            for (String l : Files.readAllLines(f.toPath())) {
                String[] c = l.trim().split("\\s+");
                if (c.length > 9 && c[1].contains(":") && inodes.contains(c[9])) {
                    ports.add(Integer.parseInt(c[1].substring(c[1].indexOf(':') + 1), 16));
                }
            }
        }
        return ports;
    }

    /** The first capture of regex's group 1 in the engine's output, waiting for it up to ms. */
    private static String awaitOutput(Engine e, String regex, long ms) throws InterruptedException {
        Pattern pattern = Pattern.compile(regex);
        long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(ms);
        do {
            synchronized (e.output) {
                for (String l : e.output) {
                    Matcher m = pattern.matcher(l);
                    if (m.find()) {
                        return m.group(1);
                    }
                }
            }
            Thread.sleep(50);
        } while (System.nanoTime() < deadline);
        return null;
    }

    /**
     * The first run of the tone after from that lasts at least seconds (the recording's end ends one),
     * moments of silence of up to MOMENT_S in it taken in.
     */
    private static double[] toneRunOf(WavFile w, double hz, double from, double seconds) {
        double[] run = firstToneRun(w, hz, 0.05, from);
        while (run != null) {
            // A moment of silence in the tone (a glitch of a stalled machine) does not end the run.
            double[] next = firstToneRun(w, hz, 0.05, run[1] + 0.02);
            while (next != null && next[0] - run[1] <= MOMENT_S) {
                run = new double[] {run[0], next[1]};
                next = firstToneRun(w, hz, 0.05, run[1] + 0.02);
            }
            if (run[1] - run[0] >= seconds) {
                return run;
            }
            run = next;
        }
        return null;
    }

    /** Waits up to ms for the recording (read while it is written) to hold toneRunOf(hz, from, seconds). */
    private static boolean awaitTone(File wav, double hz, double from, double seconds, long ms) throws Exception {
        long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(ms);
        do {
            if (wav.exists() && toneRunOf(WavFile.read(wav), hz, from, seconds) != null) {
                return true;
            }
            Thread.sleep(100);
        } while (System.nanoTime() < deadline);
        return false;
    }

    /**
     * Senders (rtpflood, each a process with a socket of its own) send valid-looking RTP under an SSRC of
     * their own to 127.0.0.1:port as fast as they can for the given seconds, at most maxEach datagrams
     * each. Returns the datagrams sent and, last, the sends the port refused (ICMP port unreachable).
     */
    private static long[] flood(int port, int senders, double seconds, long maxEach) throws Exception {
        final int size = 12 + 160;
        String program = System.getProperty("kbr.e2e.rtpflood", "build/bin/rtpflood");
        Process[] p = new Process[senders];
        for (int k = 0; k < senders; k++) {
            p[k] = new ProcessBuilder(program, String.valueOf(port), String.valueOf(seconds), String.valueOf(maxEach),
                                      String.valueOf(0x0F100D00 + k), String.valueOf(size))
                       .redirectErrorStream(true).start();
        }
        long[] sent = new long[senders + 1];
        for (int k = 0; k < senders; k++) {
            String out = new String(p[k].getInputStream().readAllBytes(), StandardCharsets.UTF_8).trim();
            if (!p[k].waitFor(60, TimeUnit.SECONDS)) {
                p[k].destroyForcibly();
            }
            Matcher m = Pattern.compile("sent (\\d+) refused (\\d+)").matcher(out);
            if (m.find()) {
                sent[k] = Long.parseLong(m.group(1));
                sent[senders] += Long.parseLong(m.group(2));
            } else {
                System.out.println("   flood sender " + k + ": " + out);
            }
        }
        return sent;
    }

    /** The highest-numbered CPU this process may run on (its Cpus_allowed_list: "0-7", "0,2-3"). */
    private static int lastAllowedCpu() throws IOException {
        for (String l : Files.readAllLines(new File("/proc/self/status").toPath())) {
            if (l.startsWith("Cpus_allowed_list:")) {
                String[] ranges = l.substring(l.indexOf(':') + 1).trim().split(",");
                String last = ranges[ranges.length - 1];
                return Integer.parseInt(last.substring(last.lastIndexOf('-') + 1));
            }
        }
        return 0;
    }

    /** The hard RLIMIT_RTTIME of the process in microseconds as /proc shows it. */
    private static String rtTimeHardLimit(long pid) throws IOException {
        for (String l : Files.readAllLines(new File("/proc/" + pid + "/limits").toPath())) {
            if (l.startsWith("Max realtime timeout")) {
                String[] c = l.substring("Max realtime timeout".length()).trim().split("\\s+");
                return c[1];
            }
        }
        return "none";
    }

    // The caller's microphone plays 1000 Hz at amplitude 0.3 all through the call. Once the callee hears
    // it, two senders flood the callee's RTP port for 8 s. The callee's engine runs on one CPU under a hard
    // RLIMIT_RTTIME of 200 ms, as an audio library that asks rtkit for real time leaves it: a thread that
    // the flood kept in real time past it would get the process killed. The engine lives through the
    // flood, no thread that ran in real time before it goes to niceness -20, those threads run in real
    // time again after it (where the process may use real time), and the callee hears the caller again.
    // -Dkbr.e2e.flood.rttime=MICROSECONDS sets another hard limit, "none" leaves the one it inherits.
    private static void flood() throws Exception {
        File dir = groupDir("flood");
        Map<String, String> callerEnv = simulatedAudio("Jabra Microphone,source=tone:1000:0.3", new File(dir, "caller"));
        // The caller logs where it sends its RTP: the callee's port.
        callerEnv.put("kbr_rtp_level", "2");
        Map<String, String> calleeEnv = simulatedAudio("Jabra Microphone", new File(dir, "callee"));
        File heardFile = new File(dir, "callee/Speakers-1.wav");
        String rttime = System.getProperty("kbr.e2e.flood.rttime", "200000");
        // The callee's engine on one CPU, as on a machine with one core or with the others busy: the flooded
        // receive thread then shares it with the audio threads and never waits for them (on a CPU of its
        // own it waits, now and then, for the thread that sends the call's audio).
        int cpu = lastAllowedCpu();
        List<String> limit = new ArrayList<>(List.of("taskset", "-c", String.valueOf(cpu)));
        if (!rttime.equals("none")) {
            limit.addAll(List.of("prlimit", "--rttime=" + rttime + ":" + rttime, "--"));
        }
        double[] floodEnd = {-1};
        call(callerEnv, calleeEnv, limit, dir, (caller, callee, connected) -> {
            long pid = callee.process.pid();
            System.out.println("   the callee's engine runs on CPU " + cpu);
            // (The engine keeps the soft limit a margin below the hard one.)
            if (!rttime.equals("none")) {
                checkEquals(rttime, rtTimeHardLimit(pid), "the callee's engine runs under the hard RLIMIT_RTTIME");
            }
            String port = awaitOutput(caller, "Start session with 127\\.0\\.0\\.1:(\\d+)", WAIT_MS);
            check(port != null, "the caller logged the callee's RTP address");
            if (port == null) {
                return;
            }
            List<Integer> ports = udpPorts(pid);
            check(ports.contains(Integer.parseInt(port)), "port " + port + " is a socket of the callee's: " + ports);
            check(awaitTone(heardFile, 1000, 0, 0.5, WAIT_MS), "the callee hears the caller before the flood");
            Map<Integer, int[]> before = threadScheduling(pid);
            List<Integer> realtimeBefore = realtimeThreads(before);
            System.out.printf("   before the flood: %d threads, in real time %s%n", before.size(), realtimeBefore);
            // Where no thread got real time (a user that may not use it, and no rtkit granting it), there is
            // nothing to leave real time or get it back.
            boolean realtimeSeen = !realtimeBefore.isEmpty();
            if (!realtimeSeen) {
                RUN.skip("the real-time checks of the flood: no thread of the callee's engine ran in real time before it"
                         + " (this user may not use real time, and rtkit gave none)");
            }

            System.out.printf("   the flood starts %.2f s into the callee's recording%n", WavFile.read(heardFile).seconds());
            // While the senders flood, this thread looks at the callee's threads every 100 ms.
            long[][] sent = new long[1][];
            Thread senders = new Thread(() -> {
                try {
                    sent[0] = flood(Integer.parseInt(port), SENDERS, 8.0, 50_000_000);
                } catch (Exception e) {
                    System.out.println("   flood: " + e);
                }
            }, "flood");
            senders.start();
            int leastRealtime = Integer.MAX_VALUE;
            int looks = 0;
            List<Integer> atMostNice = new ArrayList<>();
            while (senders.isAlive()) {
                senders.join(100);
                Map<Integer, int[]> now = threadScheduling(pid);
                if (now.isEmpty()) {
                    break;
                }
                looks++;
                leastRealtime = Math.min(leastRealtime, realtimeThreads(now).size());
                for (int tid : realtimeBefore) {
                    int[] t = now.get(tid);
                    if (t != null && t[1] == -20 && !atMostNice.contains(tid)) {
                        atMostNice.add(tid);
                    }
                }
            }
            senders.join();
            boolean alive = callee.process.isAlive();
            check(alive, "the callee's engine lives through the flood"
                             + (alive ? "" : ": it ended with exit status " + callee.process.waitFor()));
            check(sent[0] != null, "the senders ran");
            if (!alive || sent[0] == null) {
                return;
            }
            long total = 0;
            for (int k = 0; k < SENDERS; k++) {
                total += sent[0][k];
            }
            System.out.printf("   flood: %d datagrams sent (%d refused); %d looks, at least %d threads in real time%n",
                              total, sent[0][SENDERS], looks, leastRealtime);
            check(total > 0 && sent[0][SENDERS] == 0, "the flood reached the callee's open port: " + total + " sent, "
                                                     + sent[0][SENDERS] + " refused");
            if (realtimeSeen) {
                check(atMostNice.isEmpty(), "no thread that ran in real time before the flood went to niceness -20: " + atMostNice);
            }
            floodEnd[0] = WavFile.read(heardFile).seconds();
            System.out.printf("   the flood ended %.2f s into the callee's recording%n", floodEnd[0]);
            check(awaitTone(heardFile, 1000, floodEnd[0], 2.0, WAIT_MS), "the callee hears the caller after the flood");

            if (!realtimeSeen) {
                return;
            }
            // A thread that left real time for the flood gets it back once it waits again.
            long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(WAIT_MS);
            List<Integer> missing;
            do {
                Map<Integer, int[]> now = threadScheduling(pid);
                missing = new ArrayList<>();
                for (int tid : realtimeBefore) {
                    int[] t = now.get(tid);
                    if (t != null && !realtime(t[0])) {
                        missing.add(tid);
                    }
                }
                if (missing.isEmpty()) {
                    break;
                }
                Thread.sleep(100);
            } while (System.nanoTime() < deadline);
            System.out.printf("   after the flood, in real time %s%n", realtimeThreads(threadScheduling(pid)));
            check(missing.isEmpty(), "the threads that ran in real time before the flood do again: not " + missing);
        });

        if (floodEnd[0] >= 0) {
            WavFile heard = WavFile.read(heardFile);
            // (A frame or two about the flood's end may be concealed.) Judged well inside the first 2 s of
            // tone after it, clear of the far end's hang-up and its end tone.
            double[] run = toneRunOf(heard, 1000, floodEnd[0], 2.0);
            check(run != null, "the callee heard the caller's tone after the flood");
            if (run != null) {
                double a = run[0] + 0.1, b = run[0] + 1.5;
                double hz = heard.steadyFrequency(a, b);
                double level = heard.levelDb(a, b);
                System.out.printf("   after the flood the callee heard %.1f Hz at %.2f dBFS for %.2f s%n", hz, level,
                                  run[1] - run[0]);
                check(Math.abs(hz - 1000) < 5, "the frequency heard is 1000 Hz: " + hz);
                check(Math.abs(level - (-13.47)) < 1.5, "the level heard is the level sent (-13.5 dBFS): " + level);
            }
        }
    }

    private static void checkEquals(Object expected, Object actual, String what) {
        check(expected.equals(actual), what + ": expected <" + expected + "> but was <" + actual + ">");
    }

    public static void main(String[] args) throws Exception {
        if (args.length == 4 && args[0].equals("--engine")) {
            engine(args[1], args[2], Integer.parseInt(args[3]));
            return;
        }
        RUN.main(args, GROUPS, "start kamailio", () -> {
            kamailio = Peers.kamailio(false);
            Runtime.getRuntime().addShutdownHook(new Thread(kamailio::close));
            kamailioPort = kamailio.port("KAMAILIO_PORT", 20000);
            check(kamailioPort > 0 && kamailio.ready(20000), "kamailio started: " + kamailio.describe());
        });
    }
}
