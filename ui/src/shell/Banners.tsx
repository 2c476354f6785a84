// The banner above every page: retired version, security update or coming expiry.
import { openDownloadPage } from './updates';
import { useAppState } from './store';

export function Banners() {
  const retirement = useAppState((s) => s.retirement);
  const update = useAppState((s) => s.updateResult);
  if (retirement?.retired) {
    return (
      <div className="banner red">
        This version of Velmorant Rozor has been retired. {retirement.retired.message ?? ''} The AI tool connector and
        device sync are turned off until you update. Your files and data are untouched, and backup still works.{' '}
        <button onClick={() => openDownloadPage(update)}>Download the latest version</button>
      </div>
    );
  }
  if (update?.available && update.severity && update.severity !== 'info') {
    const critical = update.severity === 'critical';
    return (
      <div className={`banner ${critical ? 'red' : 'orange'}`}>
        {critical ? 'A critical security update is available' : 'A security update is available'}: v
        {update.latest_version}. {update.message || 'Update soon.'}{' '}
        <button onClick={() => openDownloadPage(update)}>Download v{update.latest_version}</button>
      </div>
    );
  }
  if (retirement?.expiry_warning) {
    return (
      <div className="banner orange">
        This version expires on {retirement.expires_on} ({retirement.days_left} days from now). After that the AI tool
        connector and device sync turn off until you update. Your files and data are never touched.{' '}
        <a href="#/settings">Check for updates</a>
      </div>
    );
  }
  return null;
}
