import { Component } from 'react';
import I18n from './I18n';

// Keeps a failure while drawing the chart inside the chart's card: the card says so and the rest
// of the page goes on. The next history the chart is given draws it again.
export default class ChartBoundary extends Component {
  constructor(props) {
    super(props);
    this.state = { failed: false };
  }

  static getDerivedStateFromError() {
    return { failed: true };
  }

  componentDidCatch(failure) {
    console.error(failure);
  }

  componentDidUpdate(previous) {
    if (this.state.failed && previous.retry !== this.props.retry) this.setState({ failed: false });
  }

  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <section className="card w-full bg-base-100 rounded-xl shadow-xl mt-8 p-4" role="alert">
        <p className="text-sm">{I18n.get('The chart failed to draw.')}</p>
      </section>
    );
  }
}
