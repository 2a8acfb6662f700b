// The releases of a checked feed as a person chooses among them: the channel (stable, or beta
// and stable) when the feed offers a beta release, and the release, newest first and marked so,
// the newest chosen. Used by the page and by the install button.
import {newestRelease, offersChannels, releasesOn} from './feed.js';
import {FeedTexts} from './texts.js';

export class FeedChooser {
    // `loaded`: loadFeed's result; `onChange(release)` runs whenever the choice changes, and once
    // now for the newest release.
    constructor(document, loaded, onChange) {
        this.feed = loaded.feed;
        this.onChange = onChange;
        this.root = document.createElement('div');
        this.root.className = 'feed-chooser';
        this.root.setAttribute('part', 'feed');
        const field = (label, name) => {
            const select = document.createElement('select');
            select.name = name;
            select.setAttribute('part', `${name}-choice`);
            const wrap = document.createElement('label');
            wrap.append(`${label} `, select);
            this.root.append(wrap);
            return {select, wrap};
        };
        this.channel = field(FeedTexts.channel, 'channel');
        for (const [value, text] of [['stable', FeedTexts.channelStable], ['beta', FeedTexts.channelBeta]]) {
            this.channel.select.append(new Option(text, value));
        }
        this.channel.wrap.hidden = !offersChannels(this.feed);
        this.release = field(FeedTexts.release, 'release');
        this.channel.select.addEventListener('change', () => this.fill());
        this.release.select.addEventListener('change', () => this.onChange(this.chosen()));
        this.fill();
    }

    // The releases the channel sees, the newest chosen.
    fill() {
        const channel = this.channel.select.value;
        const newest = newestRelease(this.feed, channel);
        this.shown = releasesOn(this.feed, channel);
        this.release.select.replaceChildren(
            ...this.shown.map((release) => {
                const line = FeedTexts.releaseLine(release.name, release.version, release.date, release.channel);
                return new Option(release === newest ? FeedTexts.newest(line) : line, release.version);
            }),
        );
        this.release.select.disabled = this.shown.length === 0;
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
