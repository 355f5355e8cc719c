package velmora.tools;

import java.io.FileDescriptor;
import java.io.FileOutputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.Locale;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;
import org.apache.rocketmq.client.consumer.DefaultMQPushConsumer;
import org.apache.rocketmq.client.consumer.listener.ConsumeConcurrentlyStatus;
import org.apache.rocketmq.client.consumer.listener.MessageListenerConcurrently;
import org.apache.rocketmq.client.producer.DefaultMQProducer;
import org.apache.rocketmq.client.producer.SendResult;
import org.apache.rocketmq.client.producer.SendStatus;
import org.apache.rocketmq.common.consumer.ConsumeFromWhere;
import org.apache.rocketmq.common.message.Message;
import org.apache.rocketmq.common.message.MessageExt;

/**
 * RocketMQ's own Java client driven from the command line, so tests can check
 * our C++ client against an independent implementation of the wire protocol,
 * and the benchmark has a reference figure.
 *
 * <pre>
 *   send    NAMESRV TOPIC TAG KEYS BODY          prints the message id
 *   sendfile NAMESRV TOPIC TAG GAP_MS FILE       one message per line of FILE (UTF-8), in order,
 *                                                GAP_MS apart; prints the number sent
 *   consume NAMESRV TOPIC GROUP COUNT TIMEOUT_S [TAG_EXPR]
 *                                                prints each body on its own line
 *   bench   NAMESRV TOPIC COUNT BODY_SIZE        prints one JSON line
 *   consumebench NAMESRV TOPIC GROUP COUNT THREADS [TIMEOUT_S]
 *                                                push-consumer receive rate, one JSON line
 *   serve                                        sends and reads asked for on standard input
 *                                                (see MqServe)
 * </pre>
 *
 * Exit status: 0 on success, 1 on failure or timeout, 2 on bad usage.
 */
public final class MqJava {
    private MqJava() {
    }

    public static void main(String[] args) {
        // Bodies are UTF-8 on the wire; print them as UTF-8 whatever the locale.
        System.setOut(new PrintStream(new FileOutputStream(FileDescriptor.out), true, StandardCharsets.UTF_8));
        int rc;
        try {
            rc = run(args);
        } catch (UsageException e) {
            System.err.println("mqjava: " + e.getMessage());
            System.err.println("usage: send NAMESRV TOPIC TAG KEYS BODY\n"
                + "       sendfile NAMESRV TOPIC TAG GAP_MS FILE\n"
                + "       consume NAMESRV TOPIC GROUP COUNT TIMEOUT_S [TAG_EXPR]\n"
                + "       bench NAMESRV TOPIC COUNT BODY_SIZE\n"
                + "       consumebench NAMESRV TOPIC GROUP COUNT THREADS [TIMEOUT_S]\n"
                + "       serve");
            rc = 2;
        } catch (Exception | Error e) {
            // An error too (out of memory): the client's threads would keep
            // the JVM alive with nothing left to do.
            System.err.println("mqjava: " + e);
            rc = 1;
        }
        System.out.flush();
        // Client threads (timers, netty) are not all daemons; do not wait for them.
        System.exit(rc);
    }

    private static int run(String[] args) throws Exception {
        if (args.length == 0) {
            throw new UsageException("missing command");
        }
        switch (args[0]) {
            case "send":
                need(args, 6, 6);
                return send(args[1], args[2], args[3], args[4], args[5]);
            case "sendfile":
                need(args, 6, 6);
                return sendFile(args[1], args[2], args[3], nonNegative(args[4], "GAP_MS"), args[5]);
            case "consume":
                need(args, 6, 7);
                return consume(args[1], args[2], args[3], positive(args[4], "COUNT"),
                    positive(args[5], "TIMEOUT_S"), args.length > 6 ? args[6] : "*");
            case "bench":
                need(args, 5, 5);
                return bench(args[1], args[2], positive(args[3], "COUNT"), nonNegative(args[4], "BODY_SIZE"));
            case "serve":
                need(args, 1, 1);
                return MqServe.run();
            case "consumebench":
                need(args, 6, 7);
                return consumeBench(args[1], args[2], args[3], positive(args[4], "COUNT"),
                    positive(args[5], "THREADS"), args.length > 6 ? positive(args[6], "TIMEOUT_S") : 120);
            default:
                throw new UsageException("unknown command " + args[0]);
        }
    }

    private static int send(String namesrv, String topic, String tag, String keys, String body) throws Exception {
        DefaultMQProducer producer = producer(namesrv);
        try {
            Message msg = new Message(topic, tag, keys, body.getBytes(StandardCharsets.UTF_8));
            SendResult result = producer.send(msg);
            if (result.getSendStatus() != SendStatus.SEND_OK) {
                System.err.println("mqjava: send status " + result.getSendStatus());
                return 1;
            }
            System.out.println(result.getMsgId());
            return 0;
        } finally {
            producer.shutdown();
        }
    }

    private static int sendFile(String namesrv, String topic, String tag, int gapMs, String file) throws Exception {
        java.util.List<String> bodies = Files.readAllLines(Path.of(file), StandardCharsets.UTF_8);
        DefaultMQProducer producer = producer(namesrv);
        int sent = 0;
        try {
            for (String body : bodies) {
                if (body.isEmpty()) {
                    continue;
                }
                if (sent > 0 && gapMs > 0) {
                    Thread.sleep(gapMs);
                }
                SendResult result = producer.send(new Message(topic, tag, "", body.getBytes(StandardCharsets.UTF_8)));
                if (result.getSendStatus() != SendStatus.SEND_OK) {
                    System.err.println("mqjava: send status " + result.getSendStatus() + " at line " + (sent + 1));
                    return 1;
                }
                sent++;
            }
            System.out.println(sent);
            return 0;
        } finally {
            producer.shutdown();
        }
    }

    private static int consume(String namesrv, String topic, String group, int count, int timeoutS,
        String tagExpr) throws Exception {
        CountDownLatch printed = new CountDownLatch(count);
        CountDownLatch returned = new CountDownLatch(count);
        AtomicInteger taken = new AtomicInteger();
        DefaultMQPushConsumer consumer = new DefaultMQPushConsumer(group);
        consumer.setNamesrvAddr(namesrv);
        consumer.setInstanceName("mqjava-" + ProcessHandle.current().pid());
        consumer.setClientIP("127.0.0.1");
        consumer.setConsumeFromWhere(ConsumeFromWhere.CONSUME_FROM_FIRST_OFFSET);
        // One listener thread, one message per call: exactly COUNT messages
        // are taken and committed, the rest stay for the next consumer.
        consumer.setConsumeThreadMax(1);
        consumer.setConsumeThreadMin(1);
        consumer.setConsumeMessageBatchMaxSize(1);
        // The first rebalance bumps the subscription version and announces it
        // with a heartbeat that is skipped when another heartbeat holds the
        // lock; the broker then answers every pull with "subscription not
        // latest" until the next periodic heartbeat (30 s by default).
        consumer.setHeartbeatBrokerInterval(1000);
        // A consumer started before the topic exists finds its route soon.
        consumer.setPollNameServerInterval(1000);
        consumer.subscribe(topic, tagExpr);
        consumer.registerMessageListener((MessageListenerConcurrently) (msgs, context) -> {
            if (taken.incrementAndGet() > count) {
                // Past COUNT: never return, so this message is neither
                // acknowledged nor sent back; its offset is not committed and
                // the process exits around this thread.
                while (true) {
                    try {
                        Thread.sleep(Long.MAX_VALUE);
                    } catch (InterruptedException ignored) {
                        // Shutdown interrupts the pool; keep holding the message.
                    }
                }
            }
            try {
                for (MessageExt m : msgs) {
                    System.out.println(new String(m.getBody(), StandardCharsets.UTF_8));
                }
                System.out.flush();
                printed.countDown();
                return ConsumeConcurrentlyStatus.CONSUME_SUCCESS;
            } finally {
                returned.countDown();
            }
        });
        consumer.start();
        try {
            if (!printed.await(timeoutS, TimeUnit.SECONDS)) {
                System.err.printf("mqjava: timeout after %d s, got %d of %d messages%n",
                    timeoutS, count - printed.getCount(), count);
                return 1;
            }
            returned.await(5, TimeUnit.SECONDS);
            // The client moves the queue offset just after the listener
            // returns; give it that moment before shutdown persists offsets.
            Thread.sleep(200);
            return 0;
        } finally {
            consumer.shutdown();
        }
    }

    private static int bench(String namesrv, String topic, int count, int bodySize) throws Exception {
        int warmup = Integer.getInteger("velmora.bench.warmup", 10000);
        // A real message from a file when one is named (BODY_SIZE is then ignored).
        String bodyFile = System.getProperty("velmora.bench.bodyFile", "");
        byte[] body;
        if (bodyFile.isEmpty()) {
            body = new byte[bodySize];
            Arrays.fill(body, (byte) 'x');
        } else {
            body = Files.readAllBytes(Path.of(bodyFile));
        }
        DefaultMQProducer producer = producer(namesrv);
        try {
            // Unmeasured sends: create the topic, fetch its route, let the JIT settle.
            for (int i = 0; i < warmup; i++) {
                producer.send(new Message(topic, "bench", "k", body));
            }
            long[] lat = new long[count];
            int failed = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < count; i++) {
                long s = System.nanoTime();
                SendResult r = producer.send(new Message(topic, "bench", "k", body));
                lat[i] = System.nanoTime() - s;
                if (r.getSendStatus() != SendStatus.SEND_OK) {
                    failed++;
                }
            }
            long total = System.nanoTime() - t0;
            if (failed > 0) {
                System.err.printf("mqjava: %d of %d sends not SEND_OK%n", failed, count);
            }
            Arrays.sort(lat);
            double sum = 0;
            for (long l : lat) {
                sum += l;
            }
            int p99 = Math.min(count - 1, (int) Math.ceil(count * 0.99) - 1);
            System.out.println(String.format(Locale.ROOT,
                "{\"client\":\"java\",\"msgs\":%d,\"msgs_per_s\":%.1f,\"avg_ms\":%.3f,\"p50_ms\":%.3f,"
                    + "\"p99_ms\":%.3f}",
                count, count / (total / 1e9), sum / count / 1e6, lat[count / 2] / 1e6, lat[p99] / 1e6));
            return failed == 0 ? 0 : 1;
        } finally {
            producer.shutdown();
        }
    }

    /**
     * A fresh group takes a topic that already holds the messages, from its
     * first offset; the listener only counts. The steady rate is taken between
     * the 10th and the 90th percent of COUNT, the overall rate from start() to
     * the last message (the same marks as bench_mq_consume).
     */
    private static int consumeBench(String namesrv, String topic, String group, int count, int threads,
        int timeoutS) throws Exception {
        final long lowMark = Math.max(1, count / 10);
        final long highMark = Math.max(2, (long) count * 9 / 10);
        final long[] marks = new long[3];
        AtomicLong received = new AtomicLong();
        CountDownLatch done = new CountDownLatch(1);
        DefaultMQPushConsumer consumer = new DefaultMQPushConsumer(group);
        consumer.setNamesrvAddr(namesrv);
        consumer.setInstanceName("mqjava-" + ProcessHandle.current().pid());
        consumer.setClientIP("127.0.0.1");
        consumer.setConsumeFromWhere(ConsumeFromWhere.CONSUME_FROM_FIRST_OFFSET);
        consumer.setConsumeThreadMin(threads);
        consumer.setConsumeThreadMax(threads);
        consumer.setHeartbeatBrokerInterval(1000);
        consumer.subscribe(topic, "*");
        consumer.registerMessageListener((MessageListenerConcurrently) (msgs, context) -> {
            long before = received.getAndAdd(msgs.size());
            long after = before + msgs.size();
            long now = System.nanoTime();
            synchronized (marks) {
                if (before < lowMark && after >= lowMark) {
                    marks[0] = now;
                }
                if (before < highMark && after >= highMark) {
                    marks[1] = now;
                }
                if (before < count && after >= count) {
                    marks[2] = now;
                    done.countDown();
                }
            }
            return ConsumeConcurrentlyStatus.CONSUME_SUCCESS;
        });
        long begin = System.nanoTime();
        consumer.start();
        try {
            if (!done.await(timeoutS, TimeUnit.SECONDS)) {
                System.err.printf("mqjava: timeout after %d s, got %d of %d messages%n", timeoutS, received.get(),
                    count);
                return 1;
            }
        } finally {
            consumer.shutdown();
        }
        double steady;
        double overall;
        synchronized (marks) {
            steady = (highMark - lowMark) / ((marks[1] - marks[0]) / 1e9);
            overall = count / ((marks[2] - begin) / 1e9);
        }
        System.out.println(String.format(Locale.ROOT,
            "{\"client\":\"java\",\"mode\":\"push\",\"msgs\":%d,\"steady_msgs_per_s\":%.1f,\"msgs_per_s\":%.1f}",
            count, steady, overall));
        return 0;
    }

    private static DefaultMQProducer producer(String namesrv) throws Exception {
        DefaultMQProducer producer = new DefaultMQProducer("velmora_mqjava_producer");
        producer.setNamesrvAddr(namesrv);
        producer.setInstanceName("mqjava-" + ProcessHandle.current().pid());
        producer.setClientIP("127.0.0.1");
        // The client's 3 s default is too short for a first send (its route
        // is looked up, the topic made) while a small machine runs several
        // brokers and programs at once.
        producer.setSendMsgTimeout(30_000);
        producer.start();
        return producer;
    }

    private static void need(String[] args, int min, int max) throws UsageException {
        if (args.length < min || args.length > max) {
            throw new UsageException("wrong number of arguments for " + args[0]);
        }
    }

    private static int positive(String s, String what) throws UsageException {
        int v = nonNegative(s, what);
        if (v == 0) {
            throw new UsageException(what + " must be positive");
        }
        return v;
    }

    private static int nonNegative(String s, String what) throws UsageException {
        try {
            int v = Integer.parseInt(s);
            if (v < 0) {
                throw new UsageException(what + " must not be negative");
            }
            return v;
        } catch (NumberFormatException e) {
            throw new UsageException(what + " is not a number: " + s);
        }
    }

    private static final class UsageException extends Exception {
        private static final long serialVersionUID = 1L;

        UsageException(String message) {
            super(message);
        }
    }
}
