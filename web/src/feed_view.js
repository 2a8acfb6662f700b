// The releases of a checked feed as a person chooses among them: the channel (stable, or beta
// and stable) when the feed offers a beta release, and the release, newest first and marked so,
// the newest chosen. Used by the page and by the install button. Each list is a labelled native
// <select>, so that it is reached and changed with the keyboard and named to a screen reader.
import {newestRelease, offersChannels, releasesOn} from './feed.js';
import {English} from './texts.js';

export class FeedChooser {
    // `loaded`: loadFeed's result; `onChange(release)` runs whenever the choice changes, and once
    // now for the newest release. `texts`: the language's (texts.js's textsFor), see showTexts.
    constructor(document, loaded, onChange, texts = English) {
        this.texts = texts;
        this.feed = loaded.feed;
        this.onChange = onChange;
        this.root = document.createElement('div');
        this.root.className = 'feed-chooser';
        this.root.setAttribute('part', 'feed');
        const field = (name) => {
            const select = document.createElement('select');
            select.name = name;
            select.setAttribute('part', `${name}-choice`);
            const caption = document.createElement('span');
            const wrap = document.createElement('label');
            wrap.append(caption, ' ', select);
            this.root.append(wrap);
            return {select, wrap, caption};
        };
        this.channel = field('channel');
        for (const value of ['stable', 'beta']) this.channel.select.append(new Option('', value));
        this.channel.wrap.hidden = !offersChannels(this.feed);
        this.release = field('release');
        this.channel.select.addEventListener('change', () => this.fill());
        this.release.select.addEventListener('change', () => this.onChange(this.chosen()));
        this.fill();
    }

    // The labels and the releases' lines in the language of `texts`; the choice stays.
    showTexts(texts = this.texts) {
        this.texts = texts;
        const {FeedTexts} = texts;
        this.channel.caption.textContent = FeedTexts.channel;
        this.release.caption.textContent = FeedTexts.release;
        const channelNames = {stable: FeedTexts.channelStable, beta: FeedTexts.channelBeta};
        for (const option of this.channel.select.options) option.text = channelNames[option.value];
        const newest = newestRelease(this.feed, this.channel.select.value);
        for (const option of this.release.select.options) {
            const release = this.shown.find((shown) => shown.version === option.value);
            const line = FeedTexts.releaseLine(release.name, release.version, release.date, release.channel);
            option.text = release === newest ? FeedTexts.newest(line) : line;
        }
    }

    // The releases the channel sees, the newest chosen.
    fill() {
        this.shown = releasesOn(this.feed, this.channel.select.value);
        this.release.select.replaceChildren(...this.shown.map((release) => new Option('', release.version)));
        this.release.select.disabled = this.shown.length === 0;
        this.showTexts();
        this.onChange(this.chosen());
    }

    // Holds the choice while an upload runs.
    setDisabled(disabled) {
        this.channel.select.disabled = disabled;
        this.release.select.disabled = disabled || this.shown.length === 0;
    }

    // The chosen release, or null when the channel has none.
    chosen() {
        return this.shown.find((release) => release.version === this.release.select.value) ?? null;
    }
}
