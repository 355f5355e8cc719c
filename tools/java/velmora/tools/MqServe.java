package velmora.tools;

import java.io.BufferedOutputStream;
import java.io.BufferedReader;
import java.io.FileDescriptor;
import java.io.FileOutputStream;
import java.io.InputStreamReader;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.util.Base64;
import java.util.HashMap;
import java.util.Map;
import java.util.Set;
import java.util.TreeMap;
import java.util.TreeSet;
import java.util.concurrent.atomic.AtomicInteger;
import org.apache.rocketmq.client.consumer.DefaultMQPullConsumer;
import org.apache.rocketmq.client.consumer.PullResult;
import org.apache.rocketmq.client.producer.DefaultMQProducer;
import org.apache.rocketmq.client.producer.SendResult;
import org.apache.rocketmq.client.producer.SendStatus;
import org.apache.rocketmq.common.message.Message;
import org.apache.rocketmq.common.message.MessageExt;
import org.apache.rocketmq.common.message.MessageQueue;
import org.apache.rocketmq.common.TopicConfig;
import org.apache.rocketmq.client.exception.MQBrokerException;
import org.apache.rocketmq.remoting.protocol.body.ClusterInfo;
import org.apache.rocketmq.remoting.protocol.body.ConsumerConnection;
import org.apache.rocketmq.remoting.protocol.heartbeat.SubscriptionData;
import org.apache.rocketmq.remoting.protocol.route.BrokerData;
import org.apache.rocketmq.tools.admin.DefaultMQAdminExt;

/**
 * The test tools' sends and reads, served by one long-lived JVM: a new JVM
 * per call (the broker's admin tool) costs a few CPU seconds each, most of a
 * small machine's time when tests poll a topic every two seconds.
 *
 * <p>One request per line on standard input, fields separated by tabs, free
 * text in base64 (UTF-8):
 * <pre>
 *   send NAMESRV TOPIC TAGS KEYS BODY64   -> "ok MSGID" | "err TEXT64"
 *   read NAMESRV TOPIC                    -> "msg MSGID QUEUE OFFSET TAGS64 KEYS64 BODY64 STORE_MS"
 *                                            per stored message (queue by queue, in offset order),
 *                                            then "end"; "missing" when the name server knows no
 *                                            route for the topic; "err TEXT64"
 *   brokers NAMESRV                       -> "broker ADDR" per broker the name server knows, then "end"
 *   topic NAMESRV BROKER_ADDR TOPIC       -> "ok": the topic made (or kept) on that broker, 8 queues
 *   consumers NAMESRV BROKER_ADDR GROUP   -> "sub TOPIC64 EXPR64" per subscription of the group's
 *                                            live connections on that broker, then "end";
 *                                            "offline" while the group has none there
 * </pre>
 * The last three are what the broker's admin tool does; here they run in a
 * JVM that is already warm, which a loaded small machine needs: a new JVM
 * spent most of the tool's 5 s budget on its first connection.
 * It ends at the end of its input. A name server's clients are started at its
 * first request and shut down after a minute without one (tests start and
 * stop brokers of their own).
 */
final class MqServe {
    private static final long IDLE_MS = 60_000;
    private static final AtomicInteger INSTANCES = new AtomicInteger();

    private static final class Clients {
        final DefaultMQProducer producer;
        final DefaultMQPullConsumer reader;
        final DefaultMQAdminExt admin;
        long lastUsed;

        Clients(String namesrv) throws Exception {
            String instance = "mqserve-" + ProcessHandle.current().pid() + "-" + INSTANCES.incrementAndGet();
            producer = new DefaultMQProducer("velmora_mqserve_producer");
            producer.setNamesrvAddr(namesrv);
            producer.setInstanceName(instance);
            producer.setClientIP("127.0.0.1");
            producer.setSendMsgTimeout(30_000);
            reader = new DefaultMQPullConsumer("velmora_mqserve_reader");
            reader.setNamesrvAddr(namesrv);
            reader.setInstanceName(instance);
            reader.setClientIP("127.0.0.1");
            admin = new DefaultMQAdminExt(30_000);
            admin.setNamesrvAddr(namesrv);
            admin.setInstanceName(instance + "-admin");
            admin.setAdminExtGroup("velmora_mqserve_admin");
            producer.start();
            try {
                reader.start();
                try {
                    admin.start();
                } catch (Exception e) {
                    reader.shutdown();
                    throw e;
                }
            } catch (Exception e) {
                producer.shutdown();
                throw e;
            }
        }

        void shutdown() {
            admin.shutdown();
            reader.shutdown();
            producer.shutdown();
        }
    }

    private final Map<String, Clients> clients = new HashMap<>();
    private final PrintStream out;

    private MqServe(PrintStream out) {
        this.out = out;
    }

    static int run() throws Exception {
        // Buffered, flushed once a reply is complete: a read of a large topic
        // is many lines.
        PrintStream out = new PrintStream(new BufferedOutputStream(new FileOutputStream(FileDescriptor.out), 1 << 16),
            false, StandardCharsets.UTF_8);
        MqServe serve = new MqServe(out);
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
        String line;
        while ((line = in.readLine()) != null) {
            serve.closeIdle();
            try {
                serve.handle(line.split("\t", -1));
            } catch (Exception | OutOfMemoryError e) {
                serve.reply("err\t" + b64(describe(e)));
            }
            out.flush();
        }
        for (Clients c : serve.clients.values()) {
            c.shutdown();
        }
        return 0;
    }

    private void handle(String[] f) throws Exception {
        if (f.length == 6 && f[0].equals("send")) {
            Message msg = new Message(f[2], f[3], f[4], Base64.getDecoder().decode(f[5]));
            SendResult result = clients(f[1]).producer.send(msg);
            if (result.getSendStatus() != SendStatus.SEND_OK) {
                reply("err\t" + b64("send status " + result.getSendStatus()));
            } else {
                reply("ok\t" + result.getMsgId());
            }
        } else if (f.length == 3 && f[0].equals("read")) {
            read(clients(f[1]).reader, f[2]);
        } else if (f.length == 2 && f[0].equals("brokers")) {
            ClusterInfo info = clients(f[1]).admin.examineBrokerClusterInfo();
            for (BrokerData b : new TreeMap<>(info.getBrokerAddrTable()).values()) {
                for (String addr : b.getBrokerAddrs().values()) {
                    reply("broker\t" + addr);
                }
            }
            reply("end");
        } else if (f.length == 4 && f[0].equals("topic")) {
            clients(f[1]).admin.createAndUpdateTopicConfig(f[2], new TopicConfig(f[3], 8, 8, 6));
            reply("ok");
        } else if (f.length == 4 && f[0].equals("consumers")) {
            ConsumerConnection cc;
            try {
                cc = clients(f[1]).admin.examineConsumerConnectionInfo(f[3], f[2]);
            } catch (MQBrokerException e) {
                if (describe(e).contains("not online")) {
                    reply("offline");
                    return;
                }
                throw e;
            }
            for (SubscriptionData sd : cc.getSubscriptionTable().values()) {
                reply("sub\t" + b64(sd.getTopic()) + '\t' + b64(sd.getSubString()));
            }
            reply("end");
        } else {
            reply("err\t" + b64("bad request: " + String.join(" ", f)));
        }
    }

    // Every stored message, as the admin tool's printMsg reads them: each
    // queue from its first to its last offset.
    private void read(DefaultMQPullConsumer reader, String topic) throws Exception {
        Set<MessageQueue> queues;
        try {
            queues = new TreeSet<>(reader.fetchSubscribeMessageQueues(topic));
        } catch (Exception e) {
            if (describe(e).contains("No topic route info in name server")) {
                reply("missing");
                return;
            }
            throw e;
        }
        // Each message is written as it comes: a topic may hold more than
        // the heap would as text.
        for (MessageQueue mq : queues) {
            long offset = reader.minOffset(mq);
            long max = reader.maxOffset(mq);
            while (offset < max) {
                PullResult result = reader.pull(mq, "*", offset, 32);
                if (result.getMsgFoundList() == null || result.getMsgFoundList().isEmpty()) {
                    if (result.getNextBeginOffset() <= offset) {
                        break;
                    }
                } else {
                    for (MessageExt m : result.getMsgFoundList()) {
                        out.print("msg\t" + m.getMsgId() + '\t' + m.getQueueId() + '\t' + m.getQueueOffset() + '\t'
                            + b64(nz(m.getTags())) + '\t' + b64(nz(m.getKeys())) + '\t'
                            + Base64.getEncoder().encodeToString(m.getBody() == null ? new byte[0] : m.getBody())
                            + '\t' + m.getStoreTimestamp() + '\n');
                    }
                }
                offset = result.getNextBeginOffset();
            }
        }
        reply("end");
    }

    private Clients clients(String namesrv) throws Exception {
        Clients c = clients.get(namesrv);
        if (c == null) {
            c = new Clients(namesrv);
            clients.put(namesrv, c);
        }
        c.lastUsed = System.nanoTime() / 1_000_000;
        return c;
    }

    private void closeIdle() {
        long now = System.nanoTime() / 1_000_000;
        clients.entrySet().removeIf(e -> {
            if (now - e.getValue().lastUsed < IDLE_MS) {
                return false;
            }
            e.getValue().shutdown();
            return true;
        });
    }

    private void reply(String line) {
        out.print(line);
        out.print('\n');
    }

    private static String nz(String s) {
        return s == null ? "" : s;
    }

    private static String b64(String s) {
        return Base64.getEncoder().encodeToString(s.getBytes(StandardCharsets.UTF_8));
    }

    private static String describe(Throwable e) {
        StringBuilder sb = new StringBuilder();
        for (Throwable t = e; t != null; t = t.getCause()) {
            if (sb.length() > 0) {
                sb.append(" <- ");
            }
            sb.append(t);
        }
        return sb.toString();
    }
}
